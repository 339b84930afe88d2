/*
 * Exercises the settings record at two levels: pure text, where tables of documents go straight
 * through the parser and the formatter, and real files, where records are saved and loaded at
 * paths inside temporary directories. The file tests pass explicit paths, so the settings file in
 * the program directory plays no part. Besides the content they check what a save must leave
 * alone: permission bits, symbolic links, device and FIFO nodes, and a directory without
 * leftovers. The tests are independent of one another; the one piece of process-wide state changed
 * here, the umask, is put back within its test.
 */
#include "settings/storage_config.h"

#include "file_facts.h"
#include "program_dir.h"
#include "util/fd.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

namespace {

using Record = StorageConfig;
constexpr std::nullopt_t none = std::nullopt;
// Has to match settings_size_limit in storage_config.cpp, which is private to that file; the two
// size tests build files of exactly this many bytes and of one more.
constexpr std::size_t settings_limit = 1 << 20;  // 1 MiB

// The record at `path`; a test failure, and the empty record, when it cannot be loaded.
Record loaded(const std::string& path) {
    // Returns a value, so a fatal ASSERT cannot be used here: the failure is recorded with the
    // loader's text and the caller goes on to compare the empty record.
    auto record = load_storage_config(path);
    if (!record) {
        ADD_FAILURE() << record.error().text();
        return {};
    }
    return *record;
}

// Returning an AssertionResult lets the caller choose EXPECT or ASSERT and still prints the error
// text of a failed save.
testing::AssertionResult saved(const std::string& path, const Record& record) {
    Status save = save_storage_config(path, record);
    if (!save) return testing::AssertionFailure() << save.error().text();
    return testing::AssertionSuccess();
}

struct ReadCase {
    const char* text;
    Record expected;
};

TEST(SettingsReading, AcceptedDocuments) {
    // The three prefixed spellings are the same port: 0x2537 is 8192 + 1280 + 48 + 7 = 9527. Keys
    // nested under an unknown key neither set a field nor count as duplicates, and a quoted key is
    // accepted although a quoted value is not.
    const ReadCase cases[] = {
        {"", {}},
        {"# only a comment\n\n   \n", {}},
        {"---\n", {}},
        {"---\n...\n", {}},
        {"port: 9527\nis_auto_launch: true\ninteractive: false\n", {9527, true, false}},
        {"interactive: TRUE\nport: 80\nis_auto_launch: False\n", {80, false, true}},
        {"port: 0x2537\n", {9527, none, none}},
        {"port: 0o22467\n", {9527, none, none}},
        {"port: 0b10010100110111\n", {9527, none, none}},
        {"port: +8080\n", {8080, none, none}},
        {"port: 0\n", {0, none, none}},
        {"port: 65535\n", {65535, none, none}},
        {"port: ~\nis_auto_launch:\ninteractive: NULL\n", {}},
        {"port: null\nis_auto_launch: Null\n", {}},
        {"other: [1, {a: b}]\nport: 1\nnested: {port: 2, port: 3}\n", {1, none, none}},
        {"base: &p 8080\nport: *p\n", {8080, none, none}},
        {"flag: &f true\ninteractive: *f\nis_auto_launch: *f\n", {none, true, true}},
        {"{port: 7, interactive: true}\n", {7, none, true}},
        {"'port': 5\n", {5, none, none}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_storage_config(c.text);
        // Fatal, because the record is dereferenced next; a document that is refused therefore
        // ends the whole table, and the trace names it.
        ASSERT_TRUE(parsed) << parsed.error().text();
        EXPECT_EQ(*parsed, c.expected);
    }
}

struct RejectCase {
    const char* text;
    // An empty string is found in any text, so such a case checks the position alone.
    const char* description;  // a part of the description
    std::size_t line, column;
};

TEST(SettingsReading, RejectedDocumentsSayWhatAndWhere) {
    // Columns count from 1 and point at the value: "port: " takes six characters, so its value
    // stands at column 7, and those of interactive and is_auto_launch at 14 and 17. A duplicate is
    // reported at the second key instead. The stray byte is reported by offset, 6, which the
    // parser wrapper turns into column 7.
    const RejectCase cases[] = {
        {"port: 65536\n", "port", 1, 7},
        {"port: -1\n", "port", 1, 7},
        {"port: 08080\n", "port", 1, 7},
        {"port: 80.5\n", "port", 1, 7},
        {"port: '9527'\n", "port", 1, 7},
        {"port: 0x\n", "port", 1, 7},
        {"port: [1]\n", "port", 1, 7},
        {"interactive: \"true\"\n", "interactive", 1, 14},
        {"is_auto_launch: yes\n", "is_auto_launch", 1, 17},
        {"is_auto_launch: on\n", "is_auto_launch", 1, 17},
        {"port: 1\nport: 2\n", "duplicate key `port`", 2, 1},
        {"null\n", "mapping", 1, 1},
        {"- port: 1\n", "mapping", 1, 1},
        {"port: 1\n---\nport: 2\n", "single YAML document", 2, 1},
        {"port: *missing\n", "anchor", 1, 7},
        {"port: 1\na: b: c\n", "mapping values are not allowed", 2, 5},
        {"port: \xff\n", "", 1, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_storage_config(c.text);
        ASSERT_FALSE(parsed);
        const std::string& said = parsed.error().message;
        std::string where = fmt::format(" at line {} column {}", c.line, c.column);
        EXPECT_TRUE(said.ends_with(where)) << said;
        // The position is cut off first, so the description has to be found in the part before it.
        EXPECT_NE(said.substr(0, said.size() - where.size()).find(c.description), std::string::npos)
            << said;
    }
}

TEST(SettingsWriting, ExactlyThreeLines) {
    EXPECT_EQ(format_storage_config({}), "port: null\nis_auto_launch: null\ninteractive: null\n");
    EXPECT_EQ(format_storage_config({9527, true, false}),
              "port: 9527\nis_auto_launch: true\ninteractive: false\n");
    // Zero and false are stored values and must not come out as null, which stands only for an
    // absent field.
    EXPECT_EQ(format_storage_config({0, false, true}),
              "port: 0\nis_auto_launch: false\ninteractive: true\n");
}

TEST(SettingsFile, SaveReplacesTheWholeContentAndLoadsBack) {
    TempDir dir;
    std::string path = dir / "deploy-config.yml";
    EXPECT_EQ(loaded(path), Record{});
    EXPECT_FALSE(path_exists(path));  // loading never creates the file

    // A comment and an unknown key, both of which load without complaint and are lost on saving,
    // since the file is rewritten from the record alone.
    write_file(path, "# old\nport: 9527\nextra: kept until the next save\n");
    // Differs from the 0644 that a new file gets under a umask of 022, so a save that forgot to
    // carry the mode over would show there.
    chmod(path.c_str(), 0640);
    ASSERT_TRUE(saved(path, {80, none, none}));
    EXPECT_EQ(read_file(path), "port: 80\nis_auto_launch: null\ninteractive: null\n");
    EXPECT_EQ(loaded(path), (Record{80, none, none}));
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);  // the replaced file's permission bits are kept
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(SettingsFile, AFileOfExactlyTheLimitLoads) {
    TempDir dir;
    std::string path = dir / "deploy-config.yml";
    // The first part is 9 bytes and the final newline 1, so limit - 10 filler bytes bring the
    // total to exactly the limit.
    write_file(path, "port: 1\n#" + std::string(settings_limit - 10, 'x') + "\n");
    ASSERT_EQ(std::filesystem::file_size(path), settings_limit);
    EXPECT_EQ(loaded(path), (Record{1, none, none}));
}

// What a settings link can point to that is no regular file. Each is written where it is and
// stays what it was; none is replaced by a regular file.
struct SpecialTarget {
    const char* what;
    // Makes the target at `path`; false, with the reason in `skip`, where this system cannot.
    bool (*make)(const std::string& path, std::string& skip);
    bool fifo_reader;        // a reader holds the FIFO open during the save
    const char* save_error;  // the cause of a refused save, or nothing
};

// A character device with the null device's numbers, made in a scratch directory: writing to
// it is writing to the null device, and a save that wrongly replaced it puts no system file at
// stake.
bool null_device_node(const std::string& path, std::string& skip) {
    // Set before the attempt, since the caller reads it only when false is returned.
    skip = "only root may make device nodes";
    return geteuid() == 0 && mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
}

// The system's own /dev/null: only where the run cannot replace it if the code is wrong.
bool system_null_device(const std::string& path, std::string& skip) {
    skip = "as root, a wrong save would replace the system's /dev/null";
    // The settings link points to this link, so the save has to follow two links before it reaches
    // the device.
    return geteuid() != 0 && symlink("/dev/null", path.c_str()) == 0;
}

bool fifo(const std::string& path, std::string&) {
    return mkfifo(path.c_str(), 0600) == 0;
}

TEST(SettingsFile, ADeviceOrAFifoIsWrittenWhereItIsAndStaysWhatItWas) {
    const SpecialTarget cases[] = {
        {"a null device node of its own", null_device_node, false, nullptr},
        {"the system's /dev/null", system_null_device, false, nullptr},
        {"a FIFO with a reader", fifo, true, nullptr},
        {"a FIFO without a reader, refused at once", fifo, false, "No such device or address"},
    };
    const std::string expected = "port: 80\nis_auto_launch: true\ninteractive: null\n";
    for (const SpecialTarget& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh directory for each case, so that the listing at the end holds only this case's
        // link and target.
        TempDir dir;
        const std::string target = dir / "target", link = dir / "deploy-config.yml";
        std::string skip;
        if (!c.make(target, skip)) {
            std::cout << "case left out, " << c.what << ": " << skip << "\n";
            continue;
        }
        ASSERT_EQ(symlink("target", link.c_str()), 0);
        struct stat before, after;
        ASSERT_EQ(stat(link.c_str(), &before), 0);
        Fd reader;
        // Must be open before the save: a FIFO opened for writing without waiting is refused when
        // nobody reads it, which is what the last case expects. O_NONBLOCK keeps this open from
        // waiting for a writer in turn.
        if (c.fifo_reader) reader.reset(open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));

        Status save = save_storage_config(link, {80, true, none});
        if (c.save_error) {
            ASSERT_FALSE(save);
            EXPECT_EQ(save.error().text(),
                      "Failed to save the settings file '" + link + "': " + c.save_error);
        } else {
            EXPECT_TRUE(save) << save.error().text();
        }
        if (reader) {
            char buffer[256];
            ssize_t n = read(reader.get(), buffer, sizeof buffer);
            // A failed read gives -1, which must not become a huge string length; it compares as
            // empty text instead.
            EXPECT_EQ(std::string(buffer, n > 0 ? n : 0), expected);
        }
        EXPECT_TRUE(std::filesystem::is_symlink(link));
        // stat follows the links, so before and after both describe the final target. The inode is
        // the telling one: a new node of the same type renamed over the old would pass the two
        // checks above it.
        ASSERT_EQ(stat(link.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
        EXPECT_EQ(after.st_rdev, before.st_rdev);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(names_in(dir.path()),
                  (std::vector<std::string>{"deploy-config.yml", "target"}));  // no temporary
    }
}

TEST(SettingsFile, NewFileGetsTheUmaskDefault) {
    TempDir dir;
    std::string path = dir / "deploy-config.yml";
    // Fixes the result at 0666 & ~022 = 0644 whatever umask the run inherited. The save is checked
    // with EXPECT, not ASSERT, so that a failure still reaches the line that restores the umask.
    mode_t old = umask(022);
    EXPECT_TRUE(saved(path, {9527, none, none}));
    umask(old);
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u);
}

TEST(SettingsFile, ALinkedFileStaysALinkAndItsTargetIsReplaced) {
    TempDir dir;
    // The target lies in another directory than the link, so a relative link resolved against the
    // working directory, or a temporary file left beside the target, would be noticed.
    std::filesystem::create_directory(dir / "real");
    write_file(dir / "real/settings.yml", "port: 1\n");
    std::string link = dir / "deploy-config.yml";
    ASSERT_EQ(symlink("real/settings.yml", link.c_str()), 0);
    ASSERT_TRUE(saved(link, {2, true, none}));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(read_file(dir / "real/settings.yml"),
              "port: 2\nis_auto_launch: true\ninteractive: null\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "real"), {}), 1);
}

TEST(SettingsFile, FailuresNameTheFileAndTheReason) {
    TempDir dir;
    std::string dangling = dir / "deploy-config.yml";
    // The link itself exists but its target's directory does not; the save must report that and
    // not create the directory.
    ASSERT_EQ(symlink("missing-dir/settings.yml", dangling.c_str()), 0);
    Status save = save_storage_config(dangling, {});
    ASSERT_FALSE(save);
    EXPECT_EQ(save.error().text(),
              "Failed to save the settings file '" + dangling + "': No such file or directory");
    EXPECT_FALSE(path_exists(dir / "missing-dir"));

    struct Case {
        std::string path;
        std::string text;
    };
    std::vector<Case> cases;
    std::string invalid = dir / "invalid.yml";
    write_file(invalid, "port: 1\nport: 2\n");
    cases.push_back({invalid, "Invalid settings file '" + invalid +
                                  "': duplicate key `port` at line 2 column 1"});
    if (geteuid() != 0) {  // root reads and writes regardless of permission bits
        std::string unreadable = dir / "unreadable.yml";
        write_file(unreadable, "port: 1\n");
        chmod(unreadable.c_str(), 0);
        cases.push_back({unreadable, "Failed to open the settings file '" + unreadable +
                                         "': Permission denied"});
    }
    // Opening a directory for reading succeeds; it is the read that fails, hence "Failed to read"
    // and not "Failed to open".
    std::string directory = dir / "a-directory.yml";
    std::filesystem::create_directory(directory);
    cases.push_back(
        {directory, "Failed to read the settings file '" + directory + "': Is a directory"});
    std::string socket_path = dir / "a-socket.yml";
    Fd listening(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, because copy adds no terminator: the zeroed address must keep at least one
    // zero byte after the path.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    socket_path.copy(address.sun_path, socket_path.size());
    // Binding is what creates the socket's entry in the file system; no connection is needed.
    ASSERT_EQ(bind(listening.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    cases.push_back({socket_path, "Failed to read the settings file '" + socket_path +
                                      "': a socket, not a regular file"});
    // Read up to the limit and one byte more, never further: a comment that runs past 1 MiB.
    std::string large = dir / "large.yml";
    // 9 + (limit - 9) + 1 bytes: one more than the limit, the smallest size that is refused.
    write_file(large, "port: 1\n#" + std::string(settings_limit - 9, 'x') + "\n");
    cases.push_back({large, "Failed to read the settings file '" + large + "': larger than 1 MiB"});
    for (const auto& c : cases) {
        auto load = load_storage_config(c.path);
        ASSERT_FALSE(load) << c.path;
        EXPECT_EQ(load.error().text(), c.text);
    }
}

}  // namespace
