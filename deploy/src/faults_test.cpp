// Faults provoked on the built installer, as they would meet it on a user's machine: the
// connection dropped, the disk filling up, a program directory it may not write, TLS it must
// refuse, hostile archives and hostile lookup replies. Each case ends with a look at what is
// left on disk: what the run kept, what it must not have touched, and that the next run, with
// the fault gone, installs and starts a complete service.
#include "program_dir.h"
#include "release_site.h"
#include "scratch_mount.h"
#include "zip_builder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <random>

namespace {

namespace fs = std::filesystem;

constexpr const char* settled = "port: 9527\nis_auto_launch: false\ninteractive: false\n";
constexpr std::uint64_t kib = 1024, mib = 1024 * 1024;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string random_bytes(std::size_t size, unsigned seed = 11) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(generator());
    return bytes;
}

// Every path under `root`, relative, with what it is: a directory, a link and its target, or a
// file's size and a hash of its content.
std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> paths;
    if (!fs::exists(root)) return paths;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string path = fs::relative(entry.path(), root).string();
        if (entry.is_symlink()) {
            paths[path] = "link to " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            paths[path] = "directory";
        } else {
            std::string content = read_file(entry.path());
            paths[path] = std::to_string(content.size()) + " bytes, hash " +
                          std::to_string(std::hash<std::string>()(content));
        }
    }
    return paths;
}

// The names in `dir`, sorted.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Names of extraction's temporary files: none may outlive a run.
std::vector<std::string> staged_leftovers(const std::string& dir) {
    std::vector<std::string> found;
    if (!fs::exists(dir)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        std::string name = entry.path().filename();
        if (name.starts_with(".kestrix-extract-")) found.push_back(entry.path());
    }
    return found;
}

std::uint64_t size_of(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

// A service that records its command line in `marker` once started: the proof that a run got
// as far as starting a complete kestrix-web. `padding` bytes of comment make it as large as a
// case needs; the shell stops reading at "exit".
std::string service_script(const std::string& marker, std::size_t padding = 0) {
    std::string script = "#!/bin/sh\necho \"$@\" > " + marker + ".tmp && mv " + marker + ".tmp " +
                         marker + "\nexit 0\n";
    for (std::size_t line = 0; line < padding / 64; ++line) script += "#" + std::string(62, 'k') + "\n";
    return script;
}

bool wait_for_file(const std::string& path) {
    for (int i = 0; i < 1000 && !path_exists(path); ++i) usleep(10000);
    return path_exists(path);
}

HttpResponse archive_response(const std::string& zip) {
    HttpResponse response;
    response.body_file = zip;
    return response;
}

// A program directory pointed at a release site that lists 1.2.0, with settings stored by an
// earlier, finished run, so that no run rewrites them on its way.
class FaultRun : public testing::Test {
protected:
    void SetUp() override {
        write_file(program.path("deploy-config.yml"), settled);
        site.point(program);
    }
    std::string release_dir() const { return program.path("1.2.0"); }
    std::string archive() const { return program.path("1.2.0/kestrix-web-x86_64-unknown-linux-musl.zip"); }
    std::string executable() const { return program.path("1.2.0/kestrix-web"); }
    std::string root() const { return fs::path(program.dir()).parent_path(); }
    std::string marker() const { return scratch / "started"; }

    // An archive of `entries`, written to the scratch directory.
    std::string release_zip(const std::string& name, std::vector<ZipEntry> entries) const {
        std::string zip = scratch / name;
        write_zip(zip, entries);
        return zip;
    }

    // The run that follows a fault, with the fault gone: the release is installed and started.
    void expect_next_run_installs(const std::string& script, const RunOptions& options = {}) {
        fs::remove(marker());
        RunResult run = program.run({}, options);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_TRUE(contains(run.out, "INFO] 文件解压完毕\n")) << run.out;
        EXPECT_EQ(read_file(executable()), script);
        ASSERT_TRUE(wait_for_file(marker()));
        EXPECT_EQ(read_file(marker()), "-p 9527\n");
        EXPECT_EQ(program.settings(), settled);
        EXPECT_EQ(staged_leftovers(release_dir()), std::vector<std::string>{});
    }

    TempDir scratch;  // archives and the service's marker, outside the program's reach
    ProgramDir program;
    ReleaseSite site;
};

// --- The connection dropped -------------------------------------------------------------------

TEST_F(FaultRun, ConnectionDroppedPartWayThroughTheArchiveThenTheNextRunInstalls) {
    std::string script = service_script(marker());
    std::string zip = release_zip("release.zip", {zip_file("assets/blob", random_bytes(400 * kib), 0100644, zip_stored),
                                                  zip_file("kestrix-web", script, 0100755)});
    std::string whole = read_file(zip);
    HttpResponse cut = text_response(200, whole.substr(0, whole.size() / 2), "application/zip");
    cut.announced_length = whole.size();
    site.serve_archive(cut);

    RunResult first = program.run({});
    EXPECT_EQ(first.status, 101);
    EXPECT_TRUE(contains(first.err, "kestrix-deploy: Error while downloading file")) << first.err;
    EXPECT_FALSE(contains(first.out, "下载成功"));
    EXPECT_EQ(names_in(release_dir()), std::vector<std::string>{"kestrix-web-x86_64-unknown-linux-musl.zip"});
    EXPECT_LE(size_of(archive()), whole.size() / 2);
    EXPECT_EQ(program.settings(), settled);

    site.serve_archive(archive_response(zip));
    expect_next_run_installs(script);
    EXPECT_EQ(read_file(archive()), whole);
    EXPECT_EQ(site.archive_requests(), 2u);
}

// --- The disk filling up ----------------------------------------------------------------------

// Where the space runs out: while the archive arrives (an archive larger than the room), or
// while it is unpacked (a small archive whose kestrix-web is larger than the room).
struct SpaceCase {
    const char* what;
    bool during_download;
};
constexpr std::uint64_t room = 1 * mib;
void PrintTo(const SpaceCase& c, std::ostream* out) { *out << c.what; }

class OutOfSpace : public FaultRun, public testing::WithParamInterface<SpaceCase> {
protected:
    // The archive for the case, served, and the kestrix-web it holds.
    std::string serve_release() {
        std::string script, zip;
        if (GetParam().during_download) {
            script = service_script(marker());
            zip = release_zip("large.zip", {zip_file("assets/blob", random_bytes(3 * room), 0100644, zip_stored),
                                            zip_file("kestrix-web", script, 0100755)});
        } else {
            script = service_script(marker(), 2 * room);  // compresses to a few KiB
            zip = release_zip("expanding.zip",
                              {zip_file("assets/index.html", "<html></html>"), zip_file("kestrix-web", script, 0100755)});
        }
        site.serve_archive(archive_response(zip));
        return script;
    }

    // The run that meets the fault: the fatal stop with the system's reason, the settings as
    // they were, and no kestrix-web, whole or in part.
    void expect_stopped(const RunResult& run, const std::string& reason) {
        bool during_download = GetParam().during_download;
        EXPECT_EQ(run.status, 101) << run.out << run.err;
        std::string message = during_download ? "kestrix-deploy: Error while writing to file: " + reason
                                              : "Failed to write '" + executable() + "': " + reason;
        EXPECT_TRUE(contains(run.err, message)) << run.err;
        EXPECT_EQ(contains(run.out, "下载成功"), !during_download) << run.out;
        EXPECT_FALSE(contains(run.out, "文件解压完毕"));
        EXPECT_TRUE(path_exists(archive()));  // whole or in part, it stays
        EXPECT_FALSE(path_exists(executable()));
        EXPECT_EQ(staged_leftovers(release_dir()), std::vector<std::string>{});
        EXPECT_EQ(program.settings(), settled);
        EXPECT_FALSE(path_exists(marker()));
    }
};

TEST_P(OutOfSpace, SmallFileSystemFillsUp) {
    // The program directory becomes a file system with room for the installer and `room` more.
    TmpfsMount mount(program.dir(), size_of(KESTRIX_DEPLOY_BINARY) + room);
    if (!mount.mounted()) GTEST_SKIP() << mount.error();
    fs::copy_file(KESTRIX_DEPLOY_BINARY, program.binary());
    write_file(program.path("deploy-config.yml"), settled);
    std::string script = serve_release();

    expect_stopped(program.run({}), "No space left on device");
    if (GetParam().during_download) {
        EXPECT_LE(size_of(archive()), room);
    }

    ASSERT_TRUE(mount.resize(size_of(KESTRIX_DEPLOY_BINARY) + 32 * room)) << mount.error();
    expect_next_run_installs(script);
    EXPECT_EQ(site.archive_requests(), 2u);
}

TEST_P(OutOfSpace, FileSizeLimitReached) {
    std::string script = serve_release();
    RunOptions limited;
    limited.file_size_limit = room;
    expect_stopped(program.run({}, limited), "File too large");
    if (GetParam().during_download) {
        EXPECT_EQ(size_of(archive()), room);  // written up to the limit
    }

    expect_next_run_installs(script);
    EXPECT_EQ(site.archive_requests(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Faults, OutOfSpace,
                         testing::Values(SpaceCase{"download", true}, SpaceCase{"extraction", false}),
                         [](const auto& info) { return std::string(info.param.what); });

// --- A program directory the run may not use ---------------------------------------------------

// Each fault stops the run at the file it concerns, with the system's reason, before the
// lookup: nothing in the program directory or HOME changes, and the release site hears nothing.
struct BlockedCase {
    const char* what;
    // Sets the fault up; false, with the reason in `skip`, where this system cannot make it.
    bool (*make)(const ProgramDir& program, std::unique_ptr<ScratchMount>& mount, std::string& skip);
    const char* stop;  // the fatal stop: this, the file's path in quotes, ": " and the reason
    const char* file;
    const char* reason;
};

bool read_only_program_dir(const ProgramDir& program, std::unique_ptr<ScratchMount>& mount, std::string& skip) {
    if (geteuid() != 0) return chmod(program.dir().c_str(), 0555) == 0;  // binding for all but root
    mount = std::make_unique<ReadOnlyMount>(program.dir());
    skip = mount->error();
    return mount->mounted();
}

const BlockedCase blocked_cases[] = {
    {"read-only, no settings yet",
     [](const ProgramDir& program, std::unique_ptr<ScratchMount>& mount, std::string& skip) {
         fs::remove(program.path("deploy-config.yml"));
         return read_only_program_dir(program, mount, skip);
     },
     "Failed to save the settings file", "deploy-config.yml", "Read-only file system"},
    {"read-only, settings in place", read_only_program_dir, "Failed to open the log file", "deploy.log",
     "Read-only file system"},
    {"settings file is a directory",
     [](const ProgramDir& program, std::unique_ptr<ScratchMount>&, std::string&) {
         fs::remove(program.path("deploy-config.yml"));
         fs::create_directories(program.path("deploy-config.yml/inside"));
         return true;
     },
     "Failed to read the settings file", "deploy-config.yml", "Is a directory"},
    {"settings file without read permission",
     [](const ProgramDir& program, std::unique_ptr<ScratchMount>&, std::string& skip) {
         skip = "root reads whatever the permission bits say";
         return geteuid() != 0 && chmod(program.path("deploy-config.yml").c_str(), 0200) == 0;
     },
     "Failed to open the settings file", "deploy-config.yml", "Permission denied"},
    {"log file is a directory",
     [](const ProgramDir& program, std::unique_ptr<ScratchMount>&, std::string&) {
         fs::create_directories(program.path("deploy.log/inside"));
         return true;
     },
     "Failed to open the log file", "deploy.log", "Is a directory"},
    {"log file links into a missing directory",
     [](const ProgramDir& program, std::unique_ptr<ScratchMount>&, std::string&) {
         fs::create_symlink("missing/deploy.log", program.path("deploy.log"));
         return true;
     },
     "Failed to open the log file", "deploy.log", "No such file or directory"},
    {"log file without write permission",
     [](const ProgramDir& program, std::unique_ptr<ScratchMount>&, std::string& skip) {
         skip = "root writes whatever the permission bits say";
         write_file(program.path("deploy.log"), "[2026-01-01 00:00:00 INFO] 启动成功\n");
         return geteuid() != 0 && chmod(program.path("deploy.log").c_str(), 0444) == 0;
     },
     "Failed to open the log file", "deploy.log", "Permission denied"},
};

TEST(Faults, UnusableProgramDirectoryStopsTheRunWithTheSystemsReason) {
    ReleaseSite site;
    for (const BlockedCase& c : blocked_cases) {
        SCOPED_TRACE(c.what);
        ProgramDir program;
        site.point(program);
        write_file(program.path("deploy-config.yml"), settled);
        std::unique_ptr<ScratchMount> mount;
        std::string skip;
        if (!c.make(program, mount, skip)) {
            std::cout << "case left out, " << c.what << ": " << skip << "\n";
            continue;
        }
        auto dir_before = snapshot(program.dir()), home_before = snapshot(program.home());
        RunResult run = program.run({});
        EXPECT_EQ(run.status, 101) << run.err;
        EXPECT_TRUE(contains(run.err, std::string("kestrix-deploy: ") + c.stop + " '" + program.path(c.file) + "': "))
            << run.err;
        EXPECT_TRUE(contains(run.err, c.reason)) << run.err;
        EXPECT_EQ(run.out, "");  // not a log line
        EXPECT_EQ(snapshot(program.dir()), dir_before);
        EXPECT_EQ(snapshot(program.home()), home_before);
        EXPECT_TRUE(site.requests().empty());
    }
}

}  // namespace
