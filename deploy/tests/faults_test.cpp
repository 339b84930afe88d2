// Faults provoked on the built installer, as they would meet it on a user's machine: the
// connection dropped, the disk filling up, an extraction cut short, a program directory it may
// not write, TLS it must refuse, hostile archives and hostile lookup replies. Each case ends with a
// look at what is left on disk: what the run kept, what it must not have touched, and that the next
// run, with the fault gone, installs and starts a complete service.
#include "case_name.h"
#include "file_facts.h"
#include "program_dir.h"
#include "release_site.h"
#include "scratch_mount.h"
#include "service_script.h"
#include "settled_release.h"
#include "zip_builder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <ostream>

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kib = 1024, mib = 1024 * 1024;

// Every path under `root`, relative, with what it is: a directory, a link and its target, or a
// file's size and a hash of its content. The paths in `left_out` (relative) are passed over,
// with all they hold.
std::map<std::string, std::string> snapshot(const std::string& root,
                                            const std::vector<std::string>& left_out = {}) {
    std::map<std::string, std::string> paths;
    if (!fs::exists(root)) return paths;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const fs::directory_entry& entry = *it;
        // Cut off the root by hand: fs::relative examines every component, slow on deep trees.
        std::string path = entry.path().string().substr(root.size() + 1);
        if (std::find(left_out.begin(), left_out.end(), path) != left_out.end()) {
            it.disable_recursion_pending();
            continue;
        }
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

// The settled release fixture, with what every case expects of the run after its fault.
class FaultRun : public SettledRelease {
protected:
    std::string root() const { return fs::path(program.dir()).parent_path(); }

    // The run that follows a fault, with the fault gone: the release is installed and started.
    void expect_next_run_installs(const std::string& script) {
        fs::remove(marker());
        RunResult run = program.run({});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_TRUE(contains(run.out, "INFO] 文件解压完毕\n")) << run.out;
        EXPECT_EQ(read_file(executable()), script);
        ASSERT_TRUE(!wait_for_marker(marker()).empty());
        EXPECT_EQ(read_file(marker()), "-p " + std::to_string(settled_port()) + "\n");
        EXPECT_EQ(program.settings(), settled_settings());
        EXPECT_EQ(staged_leftovers(release_dir()), std::vector<std::string>{});
    }
};

// --- The connection dropped -------------------------------------------------------------------

TEST_F(FaultRun, ConnectionDroppedPartWayThroughTheArchiveThenTheNextRunInstalls) {
    std::string script = marker_service_script(marker());
    std::string zip = release_zip(
        "release.zip", {zip_file_entry("assets/blob", random_bytes(400 * kib), 0100644, zip_stored),
                        zip_file_entry("kestrix-web", script, 0100755)});
    std::string whole = read_file(zip);
    HttpResponse cut = text_response(200, whole.substr(0, whole.size() / 2), "application/zip");
    cut.announced_length = whole.size();
    site.serve_archive(cut);

    RunResult first = program.run({});
    EXPECT_EQ(first.status, 101);
    EXPECT_TRUE(contains(first.err, "kestrix-deploy: Error while downloading file")) << first.err;
    EXPECT_FALSE(contains(first.out, "下载成功"));
    EXPECT_EQ(names_in(release_dir()), std::vector<std::string>{release_archive_name});
    EXPECT_LE(size_of(archive()), whole.size() / 2);
    EXPECT_EQ(program.settings(), settled_settings());

    site.serve_archive(file_response(zip));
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
void PrintTo(const SpaceCase& c, std::ostream* out) {
    *out << c.what;
}

class OutOfSpace : public FaultRun, public testing::WithParamInterface<SpaceCase> {
protected:
    // The archive for the case, served, and the kestrix-web it holds.
    std::string serve_release() {
        std::string script, zip;
        if (GetParam().during_download) {
            script = marker_service_script(marker());
            zip = release_zip("large.zip", {zip_file_entry("assets/blob", random_bytes(3 * room),
                                                           0100644, zip_stored),
                                            zip_file_entry("kestrix-web", script, 0100755)});
        } else {
            script = marker_service_script(marker(), 2 * room);  // compresses to a few KiB
            zip =
                release_zip("expanding.zip", {zip_file_entry("assets/index.html", "<html></html>"),
                                              zip_file_entry("kestrix-web", script, 0100755)});
        }
        site.serve_archive(file_response(zip));
        return script;
    }

    // The run that meets the fault: the fatal stop with the system's reason, the settings as
    // they were, and no kestrix-web, whole or in part.
    void expect_stopped(const RunResult& run, const std::string& reason) {
        bool during_download = GetParam().during_download;
        EXPECT_EQ(run.status, 101) << run.out << run.err;
        std::string message = during_download
                                  ? "kestrix-deploy: Error while writing to file: " + reason
                                  : "Failed to write '" + executable() + "': " + reason;
        EXPECT_TRUE(contains(run.err, message)) << run.err;
        EXPECT_EQ(contains(run.out, "下载成功"), !during_download) << run.out;
        EXPECT_FALSE(contains(run.out, "文件解压完毕"));
        EXPECT_TRUE(path_exists(archive()));  // whole or in part, it stays
        EXPECT_FALSE(path_exists(executable()));
        EXPECT_EQ(staged_leftovers(release_dir()), std::vector<std::string>{});
        EXPECT_EQ(program.settings(), settled_settings());
        EXPECT_FALSE(path_exists(marker()));
    }
};

TEST_P(OutOfSpace, SmallFileSystemFillsUp) {
    // The program directory becomes a file system with room for the installer and `room` more.
    TmpfsMount mount(program.dir(), size_of(KESTRIX_DEPLOY_BINARY) + room);
    if (!mount.mounted()) GTEST_SKIP() << mount.error();
    fs::copy_file(KESTRIX_DEPLOY_BINARY, program.binary());
    write_file(program.path("deploy-config.yml"), settled_settings());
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
                         testing::Values(SpaceCase{"download", true},
                                         SpaceCase{"extraction", false}),
                         [](const auto& test) { return std::string(test.param.what); });

// --- A program directory the run may not use ---------------------------------------------------

// Each fault stops the run at the file it concerns, with the system's reason, before the
// lookup: nothing in the program directory or HOME changes, and the release site hears nothing.
struct BlockedCase {
    const char* what;
    // Sets the fault up; false, with the reason in `skip`, where this system cannot make it.
    bool (*make)(const ProgramDir& program, std::unique_ptr<ScratchMount>& mount,
                 std::string& skip);
    const char* stop;  // the fatal stop: this, the file's path in quotes, ": " and the reason
    const char* file;
    const char* reason;
};

bool read_only_program_dir(const ProgramDir& program, std::unique_ptr<ScratchMount>& mount,
                           std::string& skip) {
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
    {"read-only, settings in place", read_only_program_dir, "Failed to open the log file",
     "deploy.log", "Read-only file system"},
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
        write_file(program.path("deploy-config.yml"), settled_settings());
        std::unique_ptr<ScratchMount> mount;
        std::string skip;
        if (!c.make(program, mount, skip)) {
            std::cout << "case left out, " << c.what << ": " << skip << "\n";
            continue;
        }
        auto dir_before = snapshot(program.dir()), home_before = snapshot(program.home());
        RunResult run = program.run({});
        EXPECT_EQ(run.status, 101) << run.err;
        EXPECT_EQ(run.err, std::string("kestrix-deploy: ") + c.stop + " '" + program.path(c.file) +
                               "': " + c.reason + "\n");
        EXPECT_EQ(run.out, "");  // not a log line
        EXPECT_EQ(snapshot(program.dir()), dir_before);
        EXPECT_EQ(snapshot(program.home()), home_before);
        EXPECT_TRUE(site.requests().empty());
    }
}

// --- TLS the installer must refuse --------------------------------------------------------------

// A second server on loopback that answers everything with an archive, under a certificate the
// run must not accept: one from a CA it does not trust, or one for another name from the CA it
// does trust. The run is refused before any request reaches it.
struct RefusedCase {
    const char* what;
    const char* variable;  // pointed at the stranger, or at a plain http:// address
    bool plain_http;
    CertificatePair (*identity)(const TestCertificates&);
    int status;
    std::string message;  // with {} for the address that was refused
};

CertificatePair untrusted(const TestCertificates& made) {
    return made.untrusted;
}
CertificatePair other_name(const TestCertificates& made) {
    return made.other_name;
}

TEST_F(FaultRun, UntrustedOrPlainServersAreRefusedAndNothingIsDownloaded) {
    // The lookup's refusal for an untrusted CA is a test of the download suite already.
    const RefusedCase cases[] = {
        {"lookup, certificate for another name", "KESTRIX_LOOKUP_BASE_URL", false, other_name, 1,
         "no alternative certificate subject name"},
        {"lookup over http://", "KESTRIX_LOOKUP_BASE_URL", true, nullptr, 101,
         "KESTRIX_LOOKUP_BASE_URL must be an https:// address"},
        {"download, untrusted CA", "KESTRIX_DOWNLOAD_BASE_URL", false, untrusted, 101,
         "kestrix-deploy: Failed to Download from '{}" + mirror_archive_path("1.2.0") + "'"},
        {"download, certificate for another name", "KESTRIX_DOWNLOAD_BASE_URL", false, other_name,
         101, "kestrix-deploy: Failed to Download from '{}" + mirror_archive_path("1.2.0") + "'"},
    };
    std::string zip = release_zip(
        "release.zip", {zip_file_entry("kestrix-web", marker_service_script(marker()), 0100755)});
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(release_dir());
        std::unique_ptr<HttpsServer> stranger;
        std::string address = "http://127.0.0.1:9";
        if (!c.plain_http) {
            stranger = std::make_unique<HttpsServer>(
                c.identity(site.certificates()),
                [&](const HttpRequest&) { return file_response(zip); });
            address = stranger->base_url();
        }
        site.point(program);
        program.env[c.variable] = address;
        RunResult run = program.run({});
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        std::string message = c.message;
        if (auto at = message.find("{}"); at != std::string::npos) message.replace(at, 2, address);
        EXPECT_TRUE(contains(run.err, message)) << run.err;
        if (stranger) {
            EXPECT_TRUE(stranger->requests().empty());
        }
        EXPECT_FALSE(path_exists(archive()));
        EXPECT_FALSE(path_exists(executable()));
        EXPECT_EQ(program.settings(), settled_settings());
        EXPECT_EQ(site.archive_requests(), 0u);
    }
    // A redirect to plain HTTP is not followed either.
    fs::remove_all(release_dir());
    site.point(program);
    site.serve_archive(redirect_response(
        "http://127.0.0.1:" + std::to_string(site.server().port()) + "/plain.zip"));
    site.serve_path("/plain.zip", file_response(zip));
    RunResult run = program.run({});
    EXPECT_EQ(run.status, 101);
    EXPECT_TRUE(
        contains(run.err, "kestrix-deploy: Failed to Download from '" + site.archive_url() + "'"))
        << run.err;
    EXPECT_FALSE(path_exists(archive()));
    for (const auto& request : site.requests()) EXPECT_NE(request.target, "/plain.zip");
}

// --- An extraction cut short -------------------------------------------------------------------

// kestrix-web gets its name only once every other entry is in place: whether the extraction stops
// before its entry, at it or after it, no kestrix-web is left, so the next run downloads the
// release again and installs all of it.
TEST_F(FaultRun, ExtractionStoppedAnywhereLeavesNoServiceAndTheNextRunInstalls) {
    const std::string script = marker_service_script(marker());
    const std::string data = random_bytes(100 * kib);
    const ZipEntry service = zip_file_entry("kestrix-web", script, 0100755);
    auto damaged = [](ZipEntry entry) {
        entry.crc = 0;
        return entry;
    };
    const std::vector<ZipEntry> release = {zip_file_entry("assets/a", data), service,
                                           zip_file_entry("assets/b", data)};
    const std::string good = release_zip("good.zip", release);
    struct Case {
        const char* where;
        std::vector<ZipEntry> entries;
        std::string diagnostic;
    };
    const Case cases[] = {
        {"before its entry",
         {damaged(release[0]), release[1], release[2]},
         "Failed to extract entry 0 'assets/a': CRC error"},
        {"at its entry",
         {release[0], damaged(release[1]), release[2]},
         "Failed to extract entry 1 'kestrix-web': CRC error"},
        {"after its entry",
         {release[0], release[1], damaged(release[2])},
         "Failed to extract entry 2 'assets/b': CRC error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        fs::remove_all(release_dir());
        site.serve_archive(file_response(release_zip("cut.zip", c.entries)));
        std::size_t requests_before = site.archive_requests();
        RunResult run = program.run({});
        EXPECT_EQ(run.status, 101);
        EXPECT_TRUE(contains(run.err, "kestrix-deploy: " + c.diagnostic)) << run.err;
        EXPECT_FALSE(path_exists(executable()));
        EXPECT_EQ(staged_leftovers(release_dir()), std::vector<std::string>{});

        site.serve_archive(file_response(good));
        expect_next_run_installs(script);
        EXPECT_EQ(read_file(release_dir() + "/assets/b"), data);
        EXPECT_EQ(site.archive_requests(), requests_before + 2);
    }
}

// --- Hostile archives -------------------------------------------------------------------------

// Far above what extraction needs (fixed buffers, one central directory in memory), far below
// what holding an entry's data or trusting its declared size would take.
constexpr long memory_bound_kib = 64 * 1024;
// AddressSanitizer keeps freed memory aside to catch late uses, and a wrapper such as valgrind
// counts its own: under either, the peak says nothing about the installer.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool memory_measurable = false;
#else
constexpr bool memory_measurable = true;
#endif

// What the hostile archives are made of: a place outside that no run may create, the service
// (a kestrix-web that records its start) and 300 KiB for entries to lie about.
struct HostileParts {
    std::string outside;
    ZipEntry service;
    std::string data;
};

struct HostileArchive {
    const char* what;
    std::vector<ZipEntry> (*entries)(const HostileParts& parts);
    int status;
    std::string diagnostic;  // on standard error, for a stopped run
    std::vector<std::string>
        release;  // what the release directory holds afterwards, besides the archive
};
void PrintTo(const HostileArchive& c, std::ostream* out) {
    *out << c.what;
}

ZipEntry declaring_size(ZipEntry entry, std::uint64_t size) {
    entry.size = size;
    return entry;
}

const HostileArchive hostile_archives[] = {
    {"names climbing out",
     [](const HostileParts& parts) {
         return std::vector<ZipEntry>{zip_file_entry("../escaped", "up"),
                                      zip_file_entry("../../escaped", "up twice"),
                                      zip_file_entry("a/../../escaped", "down and up"),
                                      zip_file_entry(parts.outside + "/absolute", "abs"),
                                      zip_file_entry("//" + parts.outside + "/absolute", "abs"),
                                      zip_file_entry(std::string("x\0/../../escaped", 16), "nul"),
                                      zip_file_entry(std::string("kestrix-web\0.txt", 16), "nul"),
                                      parts.service};
     },
     0,
     "",
     {"kestrix-web"}},
    {"a link entry, then a file under its name",
     [](const HostileParts& parts) {
         return std::vector<ZipEntry>{zip_symlink("x", parts.outside),
                                      zip_file_entry("x/evil", "through the link"), parts.service};
     },
     101,
     "Failed to create the directory '{release}/x': File exists",
     {"x"}},
    {"a link entry, then a directory and a file under its name",
     [](const HostileParts& parts) {
         return std::vector<ZipEntry>{zip_symlink("x", parts.outside), zip_directory("x/"),
                                      zip_file_entry("x/evil", "evil"), parts.service};
     },
     101,
     "Failed to create the directory '{release}/x': File exists",
     {"x"}},
    {"100,000 entries",
     [](const HostileParts& parts) {
         std::vector<ZipEntry> entries;
         for (int i = 0; i < 100000; ++i)
             entries.push_back(
                 zip_file_entry("a/d" + std::to_string(i % 100) + "/f" + std::to_string(i),
                                std::to_string(i), 0100644, zip_stored));
         entries.push_back(parts.service);
         return entries;
     },
     0,
     "",
     {"a", "kestrix-web"}},
    {"a name component longer than the system allows",
     [](const HostileParts& parts) {
         return std::vector<ZipEntry>{zip_file_entry(std::string(256, 'n'), "long"), parts.service};
     },
     101,
     "File name too long",
     {}},
    {"a name of 65535 bytes, deeper than any path may be",
     [](const HostileParts& parts) {
         std::string name;
         while (name.size() < 65533) name += "d/";
         return std::vector<ZipEntry>{zip_file_entry(name + "x", "deep"), parts.service};
     },
     101,
     "File name too long",
     {"d"}},
    // Names that once took hours: each ".." rebuilt the whole path, and so did each new
    // directory on the way.
    {"a name of 65535 bytes that goes down 16,000 levels and back up 10,000",
     [](const HostileParts& parts) {
         std::string name;
         for (int i = 0; i < 16383; ++i) name += "d/";
         while (name.size() + 3 < 65535) name += "../";
         return std::vector<ZipEntry>{zip_directory(name), parts.service};
     },
     101,
     "File name too long",
     {"d"}},
    {"a name of 65535 bytes that goes down and up again 10,000 times",
     [](const HostileParts& parts) {
         std::string name;
         for (int i = 0; i < 1000; ++i) name += "d/";
         for (int i = 0; name.size() + 12 < 65535; ++i) {
             name += 'x';  // appended piece by piece: GCC 12 at -O3 warns of "x" + std::string
             name += std::to_string(i);
             name += "/../";
         }
         return std::vector<ZipEntry>{zip_directory(name), parts.service};
     },
     0,
     "",
     {"d", "kestrix-web"}},
    {"stored, declared size far above the data",
     [](const HostileParts& parts) {
         return std::vector<ZipEntry>{
             declaring_size(zip_file_entry("lie", parts.data, 0100644, zip_stored), 0xFFFFFFF0),
             parts.service};
     },
     101,
     "Failed to extract entry 0 'lie': Data ends after 307200 of its declared 4294967280 bytes",
     {}},
    {"stored, declared size below the data",
     [](const HostileParts& parts) {
         return std::vector<ZipEntry>{
             declaring_size(zip_file_entry("lie", parts.data, 0100644, zip_stored), 1),
             parts.service};
     },
     101,
     "Failed to extract entry 0 'lie': Data runs past its declared size of 1 bytes",
     {}},
    {"deflated, declared size far above the data",
     [](const HostileParts& parts) {
         return std::vector<ZipEntry>{
             declaring_size(zip_file_entry("lie", parts.data, 0100644), 0xFFFFFFF0), parts.service};
     },
     101,
     "Failed to extract entry 0 'lie': Data ends after 307200 of its declared 4294967280 bytes",
     {}},
    {"deflated, declared size below the data",
     [](const HostileParts& parts) {
         return std::vector<ZipEntry>{declaring_size(zip_file_entry("lie", parts.data, 0100644), 1),
                                      parts.service};
     },
     101,
     "Failed to extract entry 0 'lie': Data runs past its declared size of 1 bytes",
     {}},
    {"bzip2, declared size far above the data",
     [](const HostileParts& parts) {
         return std::vector<ZipEntry>{
             declaring_size(zip_file_entry("lie", parts.data, 0100644, zip_bzip2), 0xFFFFFFF0),
             parts.service};
     },
     101,
     "Failed to extract entry 0 'lie': Data ends after 307200 of its declared 4294967280 bytes",
     {}},
    {"bzip2, declared size below the data",
     [](const HostileParts& parts) {
         return std::vector<ZipEntry>{
             declaring_size(zip_file_entry("lie", parts.data, 0100644, zip_bzip2), 1),
             parts.service};
     },
     101,
     "Failed to extract entry 0 'lie': Data runs past its declared size of 1 bytes",
     {}},
    {"a link entry, world-writable by its mode",
     [](const HostileParts& parts) {
         return std::vector<ZipEntry>{zip_symlink("lib", parts.outside), parts.service};
     },
     0,
     "",
     {"kestrix-web", "lib"}},
};

// One test a case: the largest take seconds each.
class HostileArchives : public FaultRun, public testing::WithParamInterface<HostileArchive> {};

TEST_P(HostileArchives, WriteNothingOutsideTheReleaseDirectory) {
    const HostileArchive& c = GetParam();
    TempDir outside_root;
    const HostileParts parts{
        outside_root / "elsewhere",
        zip_file_entry("kestrix-web", marker_service_script(marker()), 0100755),
        random_bytes(300 * kib)};
    site.serve_archive(file_response(release_zip("hostile.zip", c.entries(parts))));
    const std::vector<std::string> changing{"program/1.2.0", "program/deploy.log"};
    auto around_before = snapshot(root(), changing);
    RunOptions measured;
    measured.measure_memory = true;
    RunResult run = program.run({}, measured);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    std::string diagnostic = c.diagnostic;
    if (auto at = diagnostic.find("{release}"); at != std::string::npos)
        diagnostic.replace(at, 9, release_dir());
    EXPECT_TRUE(contains(run.err, diagnostic)) << run.err;

    std::vector<std::string> expected = c.release;
    expected.push_back(release_archive_name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(release_dir()), expected);
    EXPECT_EQ(staged_leftovers(release_dir()), std::vector<std::string>{});
    // A link entry is a file holding its target, which no one but its owner may write.
    if (path_exists(release_dir() + "/lib")) {
        EXPECT_EQ(read_file(release_dir() + "/lib"), parts.outside);
        EXPECT_EQ(mode_of(release_dir() + "/lib") & 0022, 0u);
    }
    EXPECT_FALSE(path_exists(outside_root / "elsewhere"));
    EXPECT_EQ(snapshot(root(), changing), around_before);
    if (c.status == 0) {
        EXPECT_TRUE(!wait_for_marker(marker()).empty());
    }
    if (memory_measurable && !std::getenv("KESTRIX_TEST_WRAPPER")) {
        EXPECT_LT(run.peak_rss_kib, memory_bound_kib);
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, HostileArchives, testing::ValuesIn(hostile_archives),
                         [](const auto& test) { return case_name(test.param.what); });

// --- Memory running out ----------------------------------------------------------------------

// A listing below the lookup's bound whose every element is an empty object: reading it takes
// some thirty times its size. Under an address-space limit that a whole ordinary run stays far
// below, the run ends with a diagnostic and the fatal stop's status, never an abort and a core
// dump (the failed allocation comes inside the JSON reader).
TEST_F(FaultRun, RunningOutOfMemoryIsAFatalStop) {
    if (!memory_measurable || std::getenv("KESTRIX_TEST_WRAPPER"))
        GTEST_SKIP() << "the sanitizers or the wrapper need address space of their own";
    place_service(program, "exit 0\n");
    RunOptions limited;
    limited.shell_setup = "ulimit -v " + std::to_string(256 * 1024);  // in KiB
    RunResult ordinary = program.run({}, limited);
    ASSERT_EQ(ordinary.status, 0) << ordinary.err;

    std::string listing = R"({"versions":["1.2.0")";
    while (listing.size() < 15 * mib) listing += ",{}";
    site.serve_lookup(text_response(200, listing + "]}"));
    RunResult run = program.run({}, limited);
    EXPECT_EQ(run.status, 101);
    EXPECT_EQ(run.err, "kestrix-deploy: Out of memory\n");
    EXPECT_EQ(program.settings(), settled_settings());
}

// A symbolic link to a directory already in the release directory is never followed: the entry
// that would pass through it stops the run, naming it, and nothing changes where it points.
TEST_F(FaultRun, LinkInTheReleaseDirectoryIsNeverFollowed) {
    TempDir outside_root;
    const std::string outside = outside_root / "lib";
    fs::create_directories(outside);
    write_file(outside + "/libc.so", "theirs");
    ASSERT_EQ(chmod(outside.c_str(), 0755), 0);
    fs::create_directories(release_dir());
    ASSERT_EQ(symlink(outside.c_str(), (release_dir() + "/lib").c_str()), 0);
    const std::string script = marker_service_script(marker());
    site.serve_archive(file_response(release_zip(
        "linked.zip", {zip_directory("lib/", 040777), zip_file_entry("lib/libc.so", "ours"),
                       zip_file_entry("kestrix-web", script, 0100755)})));
    auto before = snapshot(outside_root.path());
    RunResult run = program.run({});
    EXPECT_EQ(run.status, 101) << run.out << run.err;
    EXPECT_EQ(run.err, "kestrix-deploy: Failed to create the directory '" + release_dir() +
                           "/lib': '" + release_dir() + "/lib' is a symbolic link\n");
    EXPECT_EQ(snapshot(outside_root.path()), before);
    EXPECT_EQ(mode_of(outside), 0755u);
    EXPECT_FALSE(path_exists(executable()));

    fs::remove(release_dir() + "/lib");
    expect_next_run_installs(script);
    EXPECT_EQ(read_file(release_dir() + "/lib/libc.so"), "ours");
    EXPECT_EQ(snapshot(outside_root.path()), before);
}

// --- Hostile lookup replies ------------------------------------------------------------------

// A version text that could name a path outside the program directory is never used: the run
// goes on with the fallback 1.1.5. Texts that pass the rule are single plain names, so whatever
// the run creates is one directory inside the program directory.
TEST_F(FaultRun, HostileLookupRepliesNeverNameAPathOutsideTheProgramDirectory) {
    struct Case {
        std::string listed;  // the first element of "versions", as JSON
        std::string used;    // the release directory the run works in
        int status;
        std::string diagnostic;
    };
    const std::string long_name(300, 'a');
    const Case cases[] = {
        {R"("../x")", "1.1.5", 0, ""},
        {R"("../../../tmp")", "1.1.5", 0, ""},
        {R"("a/b")", "1.1.5", 0, ""},
        {R"("/etc")", "1.1.5", 0, ""},
        {R"(".")", "1.1.5", 0, ""},
        {R"("..")", "1.1.5", 0, ""},
        {R"("")", "1.1.5", 0, ""},
        {R"("1.2.0\u0000/../../x")", "1.1.5", 0, ""},
        {R"("1.2.0\\..\\x")", "1.1.5", 0, ""},
        {R"("%2e%2e")", "1.1.5", 0, ""},
        {R"("...")", "...", 0, ""},  // a plain name, not the parent
        // Plain, but longer than a file name may be: the release directory cannot be made.
        {"\"" + long_name + "\"", long_name, 101,
         "Failed to create the directory '" + program.path(long_name) + "': File name too long"},
    };
    const std::string script = marker_service_script(marker());
    const std::string zip =
        release_zip("release.zip", {zip_file_entry("kestrix-web", script, 0100755)});
    for (const char* version : {"1.1.5", "..."})
        site.serve_path(mirror_archive_path(version), file_response(zip));
    const auto around_before = snapshot(root(), {"program"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listed);
        fs::remove(marker());
        site.serve_lookup(text_response(200, R"({"versions":[)" + c.listed + R"(,"1.0.0"]})"));
        RunResult run = program.run({});
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        EXPECT_TRUE(contains(run.out, "INFO] 最新版本: " + c.used + "\n")) << run.out;
        EXPECT_TRUE(contains(run.err, c.diagnostic)) << run.err;
        std::vector<std::string> expected{"deploy-config.yml", "deploy.log", "kestrix-deploy"};
        if (c.status == 0) {
            expected.push_back(c.used);
            EXPECT_TRUE(!wait_for_marker(marker()).empty());
            EXPECT_EQ(read_file(program.path(c.used + "/kestrix-web")), script);
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names_in(program.dir()), expected);
        EXPECT_EQ(snapshot(root(), {"program"}), around_before);
        if (c.status == 0) fs::remove_all(program.path(c.used));
    }
}

}  // namespace
