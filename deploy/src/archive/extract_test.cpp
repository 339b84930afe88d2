// Archive extraction, run in-process on archives built here. Failures end the process, so those
// cases run as death tests (status 101 and the diagnostic on standard error).
#include "archive/extract.h"

#include "program_dir.h"
#include "run/failure.h"
#include "zip_builder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <sstream>

namespace {

namespace fs = std::filesystem;

void unzip_file(const std::string& archive, const std::string& destination) {
    int fd = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << archive;
    unzip(fd, destination);
}

// Every path under `root`, relative and sorted, directories marked with a trailing "/".
std::vector<std::string> tree(const std::string& root) {
    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string path = fs::relative(entry.path(), root).string();
        paths.push_back(entry.is_directory() && !entry.is_symlink() ? path + "/" : path);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

unsigned permissions(const std::string& path) {
    struct stat status;
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// The log lines unzip writes, caught through a logger of our own in place of the default one.
class CapturedLog {
public:
    CapturedLog() {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
        sink->set_pattern("%v");
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
    }
    ~CapturedLog() { spdlog::set_default_logger(std::make_shared<spdlog::logger>("silent")); }
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream in(stream_.str());
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }

private:
    std::ostringstream stream_;
};

class Extraction : public ::testing::Test {
protected:
    TempDir scratch;
    std::string archive = scratch / "release.zip";
    std::string destination = scratch / "1.2.0";
    CapturedLog log;

    void SetUp() override { fs::create_directory(destination); }
    std::string out(const std::string& relative) const { return destination + "/" + relative; }
    void extract(const std::vector<ZipEntry>& entries) {
        write_zip(archive, entries);
        unzip_file(archive, destination);
    }
};

std::vector<std::string> passed_through(const EntryPath& path) {
    std::vector<std::string> directories;
    for_each_passed_through(
        path, [&](const std::string& directory) { directories.push_back(directory); });
    return directories;
}

TEST(EntryRelativePath, NamesTakenAsRelativePaths) {
    struct Case {
        std::string name;
        std::optional<std::string> relative;
        std::vector<std::string> passed_through;
    };
    const Case cases[] = {
        {"bin/kestrix-web", "bin/kestrix-web", {}},
        {"./bin/kestrix-web", "bin/kestrix-web", {}},
        {"bin//./kestrix-web", "bin/kestrix-web", {}},
        {"a/../x", "x", {"a"}},
        {"a/b/../../c/x", "c/x", {"a/b"}},  // "a" is made with "a/b"
        {"a/b/../c/../d/x", "a/d/x", {"a/b", "a/c"}},
        {"a/../a/../x", "x", {"a", "a"}},
        {"a/b/c/../../d/e/../x", "a/d/x", {"a/b/c", "a/d/e"}},
        {"a/b/../c/../../d/e/../x", "d/x", {"a/b", "a/c", "d/e"}},
        {"assets/", "assets", {}},
        {"a/..", "", {"a"}},
        {".", "", {}},
        {"", "", {}},
        {"..x/y..", "..x/y..", {}},
        {"/x", std::nullopt, {}},
        {"//x", std::nullopt, {}},
        {"..", std::nullopt, {}},
        {"../x", std::nullopt, {}},
        {"a/../../x", std::nullopt, {}},
        {"a/../../a/x", std::nullopt, {}},  // climbs out even though it comes back
        {std::string("a\0b", 3), std::nullopt, {}},
    };
    for (const Case& c : cases) {
        auto path = entry_relative_path(c.name);
        ASSERT_EQ(path.has_value(), c.relative.has_value()) << c.name;
        if (!path) continue;
        EXPECT_EQ(path->relative, *c.relative) << c.name;
        EXPECT_EQ(passed_through(*path), c.passed_through) << c.name;
    }
}

// An archive name may be 65535 bytes. Climbing down from 16000 levels once recorded every level
// as a path of its own, and so did 5000 climbs through siblings at that depth: some 170 MB, for
// one entry. Now the directories together take no more room than the name.
TEST(EntryRelativePath, ClimbsOfLongNamesTakeNoMoreRoomThanTheName) {
    std::string deep;
    for (int level = 0; level < 16000; ++level) deep += "d/";
    std::string climbs = deep, siblings = deep;
    for (int level = 0; level < 16000; ++level) climbs += "../";
    std::size_t sibling_count = 0;
    for (; siblings.size() < 65000; ++sibling_count)
        siblings += fmt::format("{}/../", sibling_count % 100);
    for (const std::string& name : {climbs, siblings}) {
        auto path = entry_relative_path(name + "x");
        ASSERT_TRUE(path.has_value());
        std::size_t kept = 0;
        for (const Climb& climb : path->passed_through) kept += climb.added.size();
        EXPECT_LE(kept, name.size());
    }
    auto climbed = entry_relative_path(climbs + "x");
    EXPECT_EQ(climbed->relative, "x");
    EXPECT_EQ(passed_through(*climbed), std::vector<std::string>{deep.substr(0, deep.size() - 1)});
    auto sibling = entry_relative_path(siblings + "x");
    EXPECT_EQ(sibling->relative, deep + "x");
    auto directories = passed_through(*sibling);
    ASSERT_EQ(directories.size(), sibling_count);
    EXPECT_EQ(directories.back(), deep + std::to_string((sibling_count - 1) % 100));
}

TEST(EntryUnixMode, FromHostAndExternalAttributes) {
    struct Case {
        std::uint8_t host;
        std::uint32_t attributes;
        std::optional<std::uint32_t> mode;
    };
    const Case cases[] = {
        {3, 0100755u << 16, 0100755},
        {3, 040700u << 16 | 0x10, 040700},
        {3, 0, std::nullopt},
        {0, 0, std::nullopt},
        {0, 0x20, 0100664},                  // archive bit only
        {0, 0x10, 040775},                   // directory
        {0, 0x01, 0444},                     // read-only file
        {0, 0x11, 0555},                     // read-only directory
        {11, 0100755u << 16, std::nullopt},  // NTFS
        {19, 0100755u << 16, std::nullopt},  // OS X
    };
    for (const Case& c : cases)
        EXPECT_EQ(entry_unix_mode(c.host, c.attributes), c.mode)
            << int(c.host) << " " << c.attributes;
}

TEST_F(Extraction, EntriesInArchiveOrderWithEveryMethod) {
    std::string large(3 << 20, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7919) >> 5);
    ZipEntry commented = zip_file("bin/kestrix-web", large, 0100755, zip_deflate);
    commented.comment = "the service";
    extract({zip_directory("bin/"), commented,
             zip_file("bin/readme.txt", "stored\n", 0100644, zip_stored),
             zip_file("share/doc/notes.txt", std::string(200000, 'n'), 0100644, zip_bzip2),
             zip_file("empty", "", 0100644, zip_deflate)});

    EXPECT_EQ(read_file(out("bin/kestrix-web")), large);
    EXPECT_EQ(read_file(out("bin/readme.txt")), "stored\n");
    EXPECT_EQ(read_file(out("share/doc/notes.txt")), std::string(200000, 'n'));
    EXPECT_EQ(read_file(out("empty")), "");
    EXPECT_EQ(tree(destination),
              (std::vector<std::string>{"bin/", "bin/kestrix-web", "bin/readme.txt", "empty",
                                        "share/", "share/doc/", "share/doc/notes.txt"}));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "文件提取到: \"" + out("bin/") + "\"",  // the name as written
                               "File 1 comment: the service",
                               "文件提取到: \"" + out("bin/kestrix-web") + "\" (3145728 bytes)",
                               "文件提取到: \"" + out("bin/readme.txt") + "\" (7 bytes)",
                               "文件提取到: \"" + out("share/doc/notes.txt") + "\" (200000 bytes)",
                               "文件提取到: \"" + out("empty") + "\" (0 bytes)",
                           }));
}

TEST_F(Extraction, PermissionsFromUnixAndMsDosAttributes) {
    mode_t old_mask = umask(022);
    ZipEntry dos_read_only = zip_file("dos-read-only", "r", 0);
    dos_read_only.host = zip_host_msdos;
    dos_read_only.external_attributes = 0x01;
    ZipEntry dos_plain = dos_read_only;
    dos_plain.name = "dos-plain";
    dos_plain.external_attributes = 0x20;
    ZipEntry dos_directory = zip_directory("dos-dir/");
    dos_directory.host = zip_host_msdos;
    dos_directory.external_attributes = 0x11;
    ZipEntry no_attributes = zip_file("no-attributes", "x", 0);
    ZipEntry ntfs = zip_file("ntfs", "x", 0100700);
    ntfs.host = 11;
    extract({zip_file("bin/kestrix-web", "#!", 0100755), dos_read_only, dos_plain, dos_directory,
             no_attributes, ntfs, zip_file("setuid", "s", 0104750),
             zip_directory("private/", 040700)});
    umask(old_mask);

    EXPECT_EQ(permissions(out("bin/kestrix-web")), 0755u);
    EXPECT_EQ(permissions(out("bin")), 0755u);  // created on the way: 0777 less the umask
    EXPECT_EQ(permissions(out("dos-read-only")), 0444u);
    EXPECT_EQ(permissions(out("dos-plain")), 0664u);
    EXPECT_EQ(permissions(out("dos-dir")), 0555u);
    EXPECT_EQ(permissions(out("no-attributes")), 0644u);
    EXPECT_EQ(permissions(out("ntfs")), 0644u);
    EXPECT_EQ(permissions(out("setuid")), 04750u);
    EXPECT_EQ(permissions(out("private")), 0700u);
}

TEST_F(Extraction, SymbolicLinkEntryBecomesARegularFileHoldingTheTarget) {
    extract({zip_symlink("current", "/etc/passwd")});
    struct stat status;
    ASSERT_EQ(lstat(out("current").c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(read_file(out("current")), "/etc/passwd");
}

TEST_F(Extraction, NamesAreDecodedByTheirFlag) {
    ZipEntry cp437 = zip_file("caf\x82.txt", "1");  // bit 11 clear: code page 437
    ZipEntry utf8 = zip_file("日本/文件.txt", "2");
    utf8.flags = zip_flag_utf8;
    ZipEntry utf8_bytes_without_flag = zip_file("\xc3\xa9", "3");  // read as CP437: "├⌐"
    extract({cp437, utf8, utf8_bytes_without_flag});
    EXPECT_EQ(read_file(out("café.txt")), "1");
    EXPECT_EQ(read_file(out("日本/文件.txt")), "2");
    EXPECT_EQ(read_file(out("├⌐")), "3");
}

TEST_F(Extraction, HostileNamesAreSkippedWithoutALogLine) {
    std::string outside = scratch / "x";
    extract({zip_file("/" + outside, "absolute"), zip_file("../x", "up"),
             zip_file("a/../../x", "up twice"), zip_file(std::string("x\0.txt", 6), "nul"),
             zip_file(std::string("dir\0/", 5), "nul dir"), zip_file("a/../x", "inside"),
             zip_file("bin/kestrix-web", "first"), zip_file("./bin/kestrix-web", "second")});
    EXPECT_FALSE(path_exists(outside));
    EXPECT_EQ(tree(scratch.path()),
              (std::vector<std::string>{"1.2.0/", "1.2.0/a/", "1.2.0/bin/", "1.2.0/bin/kestrix-web",
                                        "1.2.0/x", "release.zip"}));
    EXPECT_EQ(read_file(out("x")), "inside");
    EXPECT_EQ(read_file(out("bin/kestrix-web")), "second");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "文件提取到: \"" + out("a/../x") + "\" (6 bytes)",
                               "文件提取到: \"" + out("bin/kestrix-web") + "\" (5 bytes)",
                               "文件提取到: \"" + out("./bin/kestrix-web") + "\" (6 bytes)",
                           }));
}

// Entries are written in order, so of two with the same name the later wins, as with unzip.
TEST_F(Extraction, LaterEntryOfTheSameNameWins) {
    extract({zip_file("kestrix-web", "old", 0100644), zip_file("kestrix-web", "new", 0100755),
             zip_file("a b", "space"), zip_file(std::string("a\0b", 3), "nul")});
    EXPECT_EQ(read_file(out("kestrix-web")), "new");
    EXPECT_EQ(permissions(out("kestrix-web")), 0755u);
    EXPECT_EQ(read_file(out("a b")), "space");  // the name with NUL is still skipped
    EXPECT_EQ(tree(destination), (std::vector<std::string>{"a b", "kestrix-web"}));
}

// A run killed while a file is being written leaves nothing of that file behind: it has no
// name until its data is complete.
TEST_F(Extraction, KilledRunLeavesNoPartialFile) {
    constexpr std::uint64_t large_size = 512ull << 20;
    ZipEntry large = zip_file("large", "");
    std::uint64_t produced = 0;
    large.content = [&produced](char* buffer, std::size_t capacity) {
        std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(capacity, large_size - produced));
        std::memset(buffer, 'z', n);
        produced += n;
        return n;
    };
    large.level = 1;
    write_zip(archive, {zip_file("first", "complete"), large});

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
        unzip(fd, destination);
        _exit(0);
    }
    // Killed once "first" is in place and the child holds another file open in the destination.
    std::string fd_dir = "/proc/" + std::to_string(child) + "/fd";
    bool writing = false;
    for (int i = 0; i < 20000 && !writing; ++i) {
        std::error_code error;
        if (!path_exists(out("first"))) {
            usleep(500);
            continue;
        }
        for (const auto& entry : fs::directory_iterator(fd_dir, error)) {
            std::string target = fs::read_symlink(entry.path(), error).string();
            writing =
                writing || (target.starts_with(destination + "/") && !target.ends_with("/first"));
        }
        if (!writing) usleep(500);
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(writing) << "the child finished before it could be caught writing";
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(tree(destination), std::vector<std::string>{"first"});
    EXPECT_EQ(read_file(out("first")), "complete");
}

TEST_F(Extraction, ExistingFilesAreReplacedWholly) {
    write_file(out("kestrix-web"), std::string(10000, 'o'));
    chmod(out("kestrix-web").c_str(), 0444);
    std::string elsewhere = scratch / "elsewhere";
    write_file(elsewhere, "untouched");
    ASSERT_EQ(symlink(elsewhere.c_str(), out("config").c_str()), 0);
    extract({zip_file("kestrix-web", "new", 0100755), zip_file("config", "replaced")});
    EXPECT_EQ(read_file(out("kestrix-web")), "new");
    EXPECT_EQ(permissions(out("kestrix-web")), 0755u);
    EXPECT_EQ(read_file(elsewhere), "untouched");  // the link is replaced, not followed
    struct stat status;
    ASSERT_EQ(lstat(out("config").c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(read_file(out("config")), "replaced");
}

TEST_F(Extraction, EmptyArchiveCreatesNothing) {
    extract({});
    EXPECT_TRUE(tree(destination).empty());
    EXPECT_TRUE(log.lines().empty());
}

// The end record is found even when the archive comment holds its signature.
TEST_F(Extraction, ArchiveCommentHoldingAnEndSignature) {
    write_zip(archive, {zip_file("x", "1")}, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    unzip_file(archive, destination);
    EXPECT_EQ(read_file(out("x")), "1");
}

TEST_F(Extraction, ManyEntriesAndLongNames) {
    {
        ZipWriter writer(archive);
        for (int i = 0; i < 100000; ++i)
            writer.add(zip_file(fmt::format("d{}/f{}", i % 100, i), std::to_string(i), 0100644,
                                i % 2 ? zip_deflate : zip_stored));
        std::string component(255, 'n');
        writer.add(
            zip_file(component + "/" + component + "/" + component + "/" + component, "deep"));
        writer.finish();
    }
    unzip_file(archive, destination);
    EXPECT_EQ(read_file(out("d99/f99999")), "99999");
    EXPECT_EQ(read_file(out("d0/f0")), "0");
    std::string component(255, 'n');
    EXPECT_EQ(read_file(out(component + "/" + component + "/" + component + "/" + component)),
              "deep");
    EXPECT_EQ(tree(out("d7")).size(), 1000u);  // no temporary files left behind
    EXPECT_EQ(log.lines().size(), 100001u);
}

// Failures: each is a fatal stop, and nothing appears under the entry's name.
struct FailureCase {
    const char* title;
    ZipEntry entry;
    const char* diagnostic;
};

ZipEntry with_crc(ZipEntry entry, std::uint32_t crc) {
    entry.crc = crc;
    return entry;
}
ZipEntry with_raw(ZipEntry entry, std::string raw) {
    entry.raw_data = std::move(raw);
    return entry;
}
ZipEntry with_method(ZipEntry entry, std::uint16_t method) {
    entry.method = method;
    return entry;
}
ZipEntry with_flags(ZipEntry entry, std::uint16_t flags) {
    entry.flags = flags;
    return entry;
}

TEST_F(Extraction, DamagedEntriesStopTheRunAndLeaveNoFile) {
    std::string data(300000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251 * (i / 1000));
    // A whole deflate stream cut in half, from a copy of the entry compressed the usual way.
    write_zip(archive, {zip_file("x", data)});
    std::string whole = read_file(archive);
    std::string stream = whole.substr(30 + 1, whole.find("PK\x01\x02") - 31);

    const FailureCase cases[] = {
        {"stored, bad CRC", with_crc(zip_file("kestrix-web", data, 0100755, zip_stored), 1),
         "CRC error"},
        {"deflate, bad CRC", with_crc(zip_file("kestrix-web", data, 0100755), 1), "CRC error"},
        {"bzip2, bad CRC", with_crc(zip_file("kestrix-web", data, 0100755, zip_bzip2), 1),
         "CRC error"},
        {"corrupt deflate", with_raw(zip_file("kestrix-web", data), "\xff\xff\xff garbage"),
         "Compressed data invalid"},
        {"cut-short deflate",
         with_raw(zip_file("kestrix-web", data), stream.substr(0, stream.size() / 2)),
         "Compressed data invalid"},
        {"corrupt bzip2",
         with_raw(zip_file("kestrix-web", data, 0100755, zip_bzip2), "BZh9 garbage"),
         "Compressed data invalid"},
        {"encrypted",
         with_flags(zip_file("kestrix-web", data, 0100755, zip_stored), zip_flag_encrypted),
         "Password required to decrypt file"},
        {"LZMA", with_method(zip_file("kestrix-web", data, 0100755, zip_stored), 14),
         "Compression method not supported"},
        {"Zstandard", with_method(zip_file("kestrix-web", data, 0100755, zip_stored), 93),
         "Compression method not supported"},
        {"hostile name still checked", with_method(zip_file("../x", data, 0100755, zip_stored), 93),
         "Compression method not supported"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.title);
        write_zip(archive, {zip_file("before", "kept"), c.entry, zip_file("after", "never")});
        EXPECT_EXIT(unzip_file(archive, destination), ::testing::ExitedWithCode(101),
                    std::string("kestrix-deploy: .*: ") + c.diagnostic + "\n");
        EXPECT_EQ(tree(destination), std::vector<std::string>{"before"});
        fs::remove(out("before"));
    }
}

TEST_F(Extraction, ArchivesThatCannotBeReadStopTheRun) {
    const std::pair<std::string, const char*> cases[] = {
        {"<html>404 Not Found</html>", "Not a zip archive"},
        {"", "Not a zip archive"},
    };
    for (const auto& [content, diagnostic] : cases) {
        write_file(archive, content);
        EXPECT_EXIT(unzip_file(archive, destination), ::testing::ExitedWithCode(101),
                    std::string("kestrix-deploy: Failed to read the archive: ") + diagnostic);
    }
    ZipEntry bad_utf8 = zip_file("caf\xff", "x");
    bad_utf8.flags = zip_flag_utf8;  // libzip refuses the whole archive for this
    write_zip(archive, {zip_file("first", "x"), bad_utf8});
    EXPECT_EXIT(unzip_file(archive, destination), ::testing::ExitedWithCode(101),
                "Failed to read the archive: Zip archive inconsistent");

    write_zip(archive, {zip_file("x", "1")});
    std::string bytes = read_file(archive);
    bytes[0] = 'X';  // the local header's signature
    write_file(archive, bytes);
    EXPECT_EXIT(unzip_file(archive, destination), ::testing::ExitedWithCode(101),
                "Failed to read the archive: ");
    EXPECT_TRUE(tree(destination).empty());
}

// Under the fuzzer a fatal stop throws instead of ending the process, and the extraction must then
// have let go of what it held: the memory is the sanitizer build's to check, the descriptors and
// staged files are checked here.
struct Unwound {};
[[noreturn]] void unwind(const std::string&) {
    throw Unwound{};
}

struct UnwindingStops {
    UnwindingStops() { set_fatal_stop_handler(unwind); }
    ~UnwindingStops() { set_fatal_stop_handler(nullptr); }
};

std::size_t open_descriptors() {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

std::string little_endian(std::uint64_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i) & 0xFF);
    return out;
}

// One stored entry "x" whose ZIP64 local-header offset is past what a seek can reach. libzip
// reports it with the system's reason, in a string the error owns (found by the fuzzer leaking).
std::string archive_with_unreachable_entry() {
    const std::uint32_t crc = 0x83DCEFB7;  // of "1"
    std::string local = little_endian(0x04034b50, 4) + little_endian(20, 2) + little_endian(0, 4) +
                        little_endian(0x21, 4) + little_endian(crc, 4) + little_endian(1, 4) +
                        little_endian(1, 4) + little_endian(1, 2) + little_endian(0, 2) + "x1";
    std::string extra = little_endian(1, 2) + little_endian(8, 2) + little_endian(1ull << 63, 8);
    std::string central = little_endian(0x02014b50, 4) + little_endian(0x031e, 2) +
                          little_endian(45, 2) + little_endian(0, 4) + little_endian(0x21, 4) +
                          little_endian(crc, 4) + little_endian(1, 4) + little_endian(1, 4) +
                          little_endian(1, 2) + little_endian(extra.size(), 2) +
                          little_endian(0, 6) + little_endian(0100644u << 16, 4) +
                          little_endian(0xFFFFFFFF, 4) + "x" + extra;
    std::string end = little_endian(0x06054b50, 4) + little_endian(0, 4) + little_endian(1, 2) +
                      little_endian(1, 2) + little_endian(central.size(), 4) +
                      little_endian(local.size(), 4) + little_endian(0, 2);
    return local + central + end;
}

TEST_F(Extraction, AStopThatUnwindsLeavesNothingHeld) {
    write_file(archive, archive_with_unreachable_entry());
    EXPECT_EXIT(unzip_file(archive, destination), ::testing::ExitedWithCode(101),
                "Failed to read the archive: Seek error: File too large");

    struct Case {
        const char* title;
        std::function<void()> prepare;
    };
    const Case cases[] = {
        {"an entry out of reach", [&] { write_file(archive, archive_with_unreachable_entry()); }},
        {"not an archive", [&] { write_file(archive, "<html>404 Not Found</html>"); }},
        {"a damaged entry after a good one",
         [&] {
             write_zip(archive, {zip_file("before", "kept"),
                                 with_crc(zip_file("x", std::string(5000, 'x')), 0)});
         }},
        {"a file in the way of a directory",
         [&] {
             write_file(out("assets"), "a file");
             write_zip(archive, {zip_directory("assets/")});
         }},
    };
    UnwindingStops unwinding;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        c.prepare();
        std::size_t before = open_descriptors();
        EXPECT_THROW(unzip_file(archive, destination), Unwound);
        EXPECT_EQ(open_descriptors(), before);
        for (const std::string& path : tree(destination))
            EXPECT_EQ(path.find(".kestrix-extract-"), std::string::npos) << path;
    }
}

TEST_F(Extraction, ThingsInTheWayStopTheRunWithTheSystemsReason) {
    fs::create_directories(out("kestrix-web/keep"));
    write_zip(archive, {zip_file("kestrix-web", "x")});
    EXPECT_EXIT(unzip_file(archive, destination), ::testing::ExitedWithCode(101),
                "Failed to create '.*/kestrix-web': Is a directory");

    write_file(out("assets"), "a file");
    write_zip(archive, {zip_directory("assets/")});
    EXPECT_EXIT(unzip_file(archive, destination), ::testing::ExitedWithCode(101),
                "Failed to create the directory '.*/assets': File exists");
    write_zip(archive, {zip_file("assets/app.js", "x")});
    EXPECT_EXIT(unzip_file(archive, destination), ::testing::ExitedWithCode(101),
                "Failed to create the directory '.*/assets': File exists");
    write_zip(archive, {zip_file("a/..", "names the destination itself")});
    EXPECT_EXIT(unzip_file(archive, destination), ::testing::ExitedWithCode(101), "Is a directory");

    EXPECT_EQ(tree(scratch.path()),
              (std::vector<std::string>{"1.2.0/", "1.2.0/a/", "1.2.0/assets", "1.2.0/kestrix-web/",
                                        "1.2.0/kestrix-web/keep/", "release.zip"}));
    EXPECT_EQ(read_file(out("assets")), "a file");
}

TEST_F(Extraction, ReadOnlyDirectoryEntryMakesLaterFilesFail) {
    write_zip(archive, {zip_directory("locked/", 040555), zip_file("locked/kestrix-web", "x")});
    // Root is not held back by permission bits: as root, the extraction runs as nobody.
    bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0);
        ASSERT_EQ(chmod(destination.c_str(), 0777), 0);
    }
    auto extract_unprivileged = [&] {
        if (root && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0))
            _exit(3);
        unzip_file(archive, destination);
    };
    EXPECT_EXIT(extract_unprivileged(), ::testing::ExitedWithCode(101),
                "Failed to create '.*/locked/kestrix-web': Permission denied");
}

// A run that fails on kestrix-web leaves no kestrix-web, so the next run extracts it afresh.
TEST_F(Extraction, FailedExecutableIsExtractedAgainNextTime) {
    std::string program(1 << 20, 'p');
    write_zip(archive,
              {zip_file("kestrix-web", program, 0100755), zip_file("assets/app.js", "js")});
    std::string good = read_file(archive);
    write_zip(archive, {with_crc(zip_file("kestrix-web", program, 0100755), 0),
                        zip_file("assets/app.js", "js")});
    EXPECT_EXIT(unzip_file(archive, destination), ::testing::ExitedWithCode(101), "CRC error");
    EXPECT_FALSE(path_exists(out("kestrix-web")));
    EXPECT_TRUE(tree(destination).empty());

    write_file(archive, good);
    unzip_file(archive, destination);
    EXPECT_EQ(read_file(out("kestrix-web")), program);
    EXPECT_EQ(permissions(out("kestrix-web")), 0755u);
}

}  // namespace
