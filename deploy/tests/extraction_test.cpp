// Release archives as real tools write them, and a system without /proc: the built installer
// downloads each from a release site on loopback and extracts it, and the release directory
// comes out as `unzip` extracts the same archive.
#include "file_facts.h"
#include "program_dir.h"
#include "pty_session.h"
#include "service_script.h"
#include "settled_release.h"
#include "util/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

namespace {

namespace fs = std::filesystem;

// Every path below `root` but the downloaded archive, with what it is: a directory or a file,
// its permission bits and a file's content.
std::map<std::string, std::string> extracted_tree(const std::string& root) {
    std::map<std::string, std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string path = fs::relative(entry.path(), root).string();
        if (path == release_archive_name) continue;
        char bits[8];
        std::snprintf(bits, sizeof bits, "%04o", mode_of(entry.path()));
        paths[path] = entry.is_symlink() ? "a link"
                      : entry.is_directory()
                          ? std::string("directory ") + bits
                          : std::string("file ") + bits + " " + read_file(entry.path());
    }
    return paths;
}

// Runs `command` with the shell in `directory`: the result, with what it printed.
RunResult shell(const std::string& command, const std::string& directory) {
    RunOptions options;
    options.cwd = directory;
    return run_program({"/bin/sh", "-c", command}, {"PATH=/usr/bin:/bin", "LC_ALL=C"}, options);
}

class ToolArchives : public SettledRelease {
protected:
    // A release tree as a project would pack it: the service, assets that compress and that do
    // not, an empty file, a private file in a directory with a mode of its own.
    void SetUp() override {
        write_file(source / "kestrix-web", marker_service_script(marker()));
        fs::create_directories(source / "assets/css");
        fs::create_directories(source / "lib");
        std::string text;
        for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
        write_file(source / "assets/app.js", text);
        write_file(source / "assets/blob", random_bytes(300 * 1024));
        write_file(source / "assets/css/site.css", "body { margin: 0 }\n");
        write_file(source / "assets/empty", "");
        write_file(source / "lib/private.conf", "secret\n");
        chmod((source / "kestrix-web").c_str(), 0755);
        chmod((source / "lib/private.conf").c_str(), 0600);
        chmod((source / "lib").c_str(), 0750);
    }

    TempDir source;
};

TEST_F(ToolArchives, ExtractAsUnzipExtractsThem) {
    // Each writes $ZIP from the release tree, in the tree's directory.
    struct Tool {
        const char* title;
        std::string command;
    };
    const std::string files = "kestrix-web assets lib";
    const Tool tools[] = {
        {"bsdtar", "bsdtar -a -cf \"$ZIP\" " + files},
        {"Info-ZIP zip", "zip -qr \"$ZIP\" " + files},
        // Not seekable: data descriptors, and for the data from standard input, local sizes
        // at their maximum with a ZIP64 field.
        {"Info-ZIP zip to a pipe, one file from standard input",
         "zip -qr - " + files + " - < assets/app.js | cat > \"$ZIP\""},
        {"Python's zipfile to a stream",
         "python3 -c 'import os, sys, zipfile\n"
         "with zipfile.ZipFile(sys.stdout.buffer, \"w\", zipfile.ZIP_DEFLATED) as z:\n"
         "    for top in sys.argv[1:]:\n"
         "        if os.path.isfile(top): z.write(top)\n"
         "        for d, _, names in os.walk(top):\n"
         "            z.write(d)\n"
         "            for n in names: z.write(os.path.join(d, n))\n"
         "' " +
             files + " | cat > \"$ZIP\""},
        {"CMake, as CPack writes", "cmake -E tar cf \"$ZIP\" --format=zip " + files},
        {"bytes after the end record",
         "zip -qr \"$ZIP\" " + files + " && printf 'signed\\0\\0' >> \"$ZIP\""},
    };
    for (const Tool& tool : tools) {
        SCOPED_TRACE(tool.title);
        std::string zip = scratch / "tool.zip";
        std::string reference = scratch / "unzipped";
        fs::remove(zip);
        fs::remove_all(reference);
        fs::remove_all(release_dir());
        fs::remove(marker());
        RunResult packed = shell("ZIP='" + zip + "'; " + tool.command, source.path());
        ASSERT_EQ(packed.status, 0) << packed.err;
        RunResult tested = shell("unzip -tq '" + zip + "'", source.path());
        ASSERT_EQ(tested.status, 0) << tested.out << tested.err;
        RunResult unzipped = shell("unzip -q '" + zip + "' -d '" + reference + "'", "/");
        ASSERT_EQ(unzipped.status, 0) << unzipped.err;

        site.serve_archive(file_response(zip));
        RunResult run = program.run({});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(extracted_tree(release_dir()), extracted_tree(reference));
        EXPECT_FALSE(wait_for_marker(marker()).empty());
    }
}

// With no /proc mounted, the installer finds its own path by the name it was started by
// (program_path_test), but has no /proc/self/fd to name staged files by: it names them by
// descriptor, or stages them under hidden names where it may not (newer kernels let any process
// link a file it opened itself). Root only: a mount namespace of its own with an empty /proc,
// with and without the privilege that linking by descriptor needs on older kernels.
TEST_F(ToolArchives, ExtractWithoutProc) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    RunResult probe =
        shell("unshare -m sh -c 'mount -t tmpfs none /proc && ! test -e /proc/self'", "/");
    if (probe.status != 0) GTEST_SKIP() << "no mount namespace here: " << probe.err;
    std::string zip = scratch / "tool.zip";
    ASSERT_EQ(shell("zip -qr '" + zip + "' kestrix-web assets lib", source.path()).status, 0);
    std::string reference = scratch / "unzipped";
    ASSERT_EQ(shell("unzip -q '" + zip + "' -d '" + reference + "'", "/").status, 0);
    site.serve_archive(file_response(zip));

    const std::pair<const char*, std::string> cases[] = {
        {"as root", ""},
        {"without the privilege to link by descriptor", "setpriv --bounding-set=-dac_read_search"},
    };
    for (const auto& [title, restriction] : cases) {
        SCOPED_TRACE(title);
        fs::remove_all(release_dir());
        fs::remove(marker());
        RunOptions options;
        options.cwd = program.dir();
        RunResult run = run_program(
            {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
             "mount -t tmpfs none /proc && exec " + restriction + " \"$0\"", program.binary()},
            program.environment(), options);
        // What the steps after the extraction need of /proc is theirs to say.
        EXPECT_TRUE(contains(run.out, "INFO] 文件解压完毕\n")) << run.out << run.err;
        EXPECT_EQ(extracted_tree(release_dir()), extracted_tree(reference));
    }
}

// Names that would fake log lines or drive the terminal are shown escaped, on the terminal and
// in deploy.log alike, and in the diagnostic of a failed entry; the files keep their names.
TEST_F(SettledRelease, NamesWithControlCharactersAreShownEscaped) {
    const std::string fake = "fake\n[2026-01-01 00:00:00 INFO] started";  // CP437: ASCII only
    const std::string title = "\x1b]0;owned\x07\x1b[2J";
    ZipEntry damaged = zip_file_entry("evil\x1b[31mred", "x");
    damaged.crc = 0;
    site.serve_archive(file_response(release_zip(
        "names.zip",
        {zip_file_entry(fake, "1"), zip_file_entry(title, "2"), zip_file_entry("tab\tname", "3"),
         damaged, zip_file_entry("kestrix-web", "#!/bin/sh\n", 0100755)})));
    PtyOptions options;
    options.cwd = program.work();
    PtySession session(program.command({}), program.environment(), options);
    EXPECT_EQ(session.wait_exit(), 101);
    const std::string& screen = session.output();
    const std::string log = read_file(program.path("deploy.log"));
    const std::string shown[] = {
        "文件提取到: \"" + release_dir() + "/fake\\n[2026-01-01 00:00:00 INFO] started\" (1 bytes)",
        "文件提取到: \"" + release_dir() + "/\\x1b]0;owned\\x07\\x1b[2J\" (1 bytes)",
        "文件提取到: \"" + release_dir() + "/tab\\tname\" (1 bytes)",
        "文件提取到: \"" + release_dir() + "/evil\\x1b[31mred\" (1 bytes)",
    };
    for (const std::string& line : shown) {
        EXPECT_TRUE(contains(log, "INFO] " + line + "\n")) << log;
        EXPECT_TRUE(contains(screen, "INFO] " + line + "\r\n")) << screen;
    }
    EXPECT_TRUE(contains(screen,
                         "kestrix-deploy: Failed to extract entry 3 'evil\\x1b[31mred': "
                         "CRC error\r\n"))
        << screen;
    for (const std::string& raw : {fake, title, std::string("\x1b[31m"), std::string("\t")}) {
        EXPECT_FALSE(contains(screen, raw)) << screen;
        EXPECT_FALSE(contains(log, raw)) << log;
    }
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 6) << log;  // one line per record
    EXPECT_EQ(read_file(release_dir() + "/" + fake), "1");
    EXPECT_EQ(read_file(release_dir() + "/" + title), "2");
    EXPECT_EQ(read_file(release_dir() + "/tab\tname"), "3");
}

// Names flagged UTF-8 that are not UTF-8, or that hold control characters, extract as unzip
// extracts them (no longer failing the whole archive): each maximal invalid subpart one U+FFFD,
// control characters the bytes they are; the log lines show them escaped.
TEST_F(SettledRelease, FlaggedNamesThatAreNoPlainUtf8Extract) {
    struct Case {
        std::string raw, file, shown;
    };
    const Case cases[] = {
        {"bad\xff", "bad\uFFFD", "bad\uFFFD"},
        {"l\x80", "l\uFFFD", "l\uFFFD"},
        {"cut\xe2\x82.txt", "cut\uFFFD.txt", "cut\uFFFD.txt"},
        {"esc\x1b[1m", "esc\x1b[1m", "esc\\x1b[1m"},
        {"soh\x01", "soh\x01", "soh\\x01"},
    };
    std::vector<ZipEntry> entries;
    for (const Case& c : cases) {
        entries.push_back(zip_file_entry(c.raw, c.file));
        entries.back().flags = zip_flag_utf8;
    }
    entries.push_back(zip_file_entry("kestrix-web", marker_service_script(marker()), 0100755));
    site.serve_archive(file_response(release_zip("names.zip", entries)));
    RunResult run = program.run({});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(read_file(release_dir() + "/" + c.file), c.file);
        EXPECT_TRUE(contains(run.out, "文件提取到: \"" + release_dir() + "/" + c.shown + "\" (" +
                                          std::to_string(c.file.size()) + " bytes)\n"))
            << run.out;
    }
    EXPECT_FALSE(contains(run.out, "\x1b")) << run.out;
}

// What killed runs left is removed at any depth the extraction writes to, under a low limit on
// descriptors, in every release directory; a user's directory beside them keeps what it holds,
// though its name is one a version may have.
TEST_F(SettledRelease, LeftoversGoAtAnyDepthAndUserDirectoriesStay) {
    fs::create_directories(program.path("1.1.0"));
    write_file(program.path("1.1.0/kestrix-web"), "#!/bin/sh\n");
    const std::string leftover = ".kestrix-extract-0123456789abcdef";
    // Made level by level, as a path that long is more than some calls take; the deepest stays
    // open to look in afterwards.
    Fd deep(open(program.path("1.1.0").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int level = 0; level < 1500 && deep; ++level) {
        mkdirat(deep.get(), "d", 0755);
        deep = Fd(openat(deep.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    ASSERT_TRUE(deep);
    Fd(openat(deep.get(), leftover.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    write_file(program.path("1.1.0/d/" + leftover), "partial");
    const std::string kept[] = {"notes/" + leftover, "notes/drafts/" + leftover};
    fs::create_directories(program.path("notes/drafts"));
    for (const std::string& path : kept) write_file(program.path(path), "mine");
    site.serve_archive(file_response(release_zip(
        "release.zip", {zip_file_entry("kestrix-web", marker_service_script(marker()), 0100755)})));
    RunOptions options;
    options.cwd = program.dir();
    RunResult run = run_program({"/bin/sh", "-c", "ulimit -n 64 && exec \"$0\"", program.binary()},
                                program.environment(), options);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(faccessat(deep.get(), leftover.c_str(), F_OK, 0), 0);
    EXPECT_FALSE(path_exists(program.path("1.1.0/d/" + leftover)));
    for (const std::string& path : kept) EXPECT_EQ(read_file(program.path(path)), "mine") << path;
}

// End records crafted into the archive comment, each right after a directory that starts where
// the real one does and reaching exactly the end of the file, as the real one does: each would
// cost a walk of the whole directory (here 2,000 records of 60 KB comments, 120 MB), and they
// share one. The archive extracts as if they were not there.
TEST_F(SettledRelease, CraftedEndRecordsShareOneWalkOfTheDirectory) {
    std::vector<ZipEntry> entries;
    for (int i = 0; i < 2000; ++i) {
        // Appended, not "f" + …: GCC 12 at -O3 warns falsely of an overlap there.
        std::string name = "f";
        name += std::to_string(i);
        entries.push_back(zip_file_entry(name, std::to_string(i)));
        entries.back().comment = std::string(60000, 'c');
    }
    entries.push_back(zip_file_entry("kestrix-web", marker_service_script(marker()), 0100755));
    std::string zip = release_zip("fakes.zip", entries);
    std::string bytes = read_file(zip);
    const std::size_t end_size = 22, fakes = 2978;
    std::string end = bytes.substr(bytes.size() - end_size);
    auto field = [&end](std::size_t at, int width) {
        std::uint64_t value = 0;
        for (int i = width - 1; i >= 0; --i)
            value = value << 8 | static_cast<unsigned char>(end[at + i]);
        return value;
    };
    auto put = [](std::string& record, std::size_t at, std::uint64_t value, int width) {
        for (int i = 0; i < width; ++i) record[at + i] = static_cast<char>(value >> (8 * i));
    };
    const std::uint64_t directory = field(16, 4);
    const std::uint64_t real_end = bytes.size() - end_size;
    const std::uint64_t file_end = real_end + end_size + fakes * end_size;
    put(end, 20, fakes * end_size, 2);  // the real record's comment: the fakes
    std::string tail = end;
    for (std::size_t k = 0; k < fakes; ++k) {
        std::uint64_t position = real_end + end_size + k * end_size;
        std::string fake = end;
        put(fake, 12, position - directory, 4);            // up to the fake itself
        put(fake, 20, file_end - position - end_size, 2);  // to the end of the file
        tail += fake;
    }
    write_file(zip, bytes.substr(0, real_end) + tail);
    site.serve_archive(file_response(zip));
    RunResult run = program.run({});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(read_file(release_dir() + "/f1999"), "1999");
    EXPECT_FALSE(wait_for_marker(marker()).empty());
}

}  // namespace
