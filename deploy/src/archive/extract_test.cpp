// Archive extraction, run in-process on archives built here: where entries land, with which
// permissions and log lines. The failures are in extract_failure_test.cpp.
#include "archive/entry_name.h"
#include "extraction_fixture.h"
#include "util/utf8.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <random>

namespace {

using namespace extraction_testing;
namespace fs = std::filesystem;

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
    ZipEntry commented = zip_file_entry("bin/kestrix-web", large, 0100755, zip_deflate);
    commented.comment = "the service";
    // The service executable, named last, is logged in its place.
    extract({zip_directory("bin/"), commented,
             zip_file_entry("bin/readme.txt", "stored\n", 0100644, zip_stored),
             zip_file_entry("kestrix-web", "#!/bin/sh\n", 0100755),
             zip_file_entry("share/doc/notes.txt", std::string(200000, 'n'), 0100644, zip_bzip2),
             zip_file_entry("empty", "", 0100644, zip_deflate)});

    EXPECT_EQ(read_file(out("bin/kestrix-web")), large);
    EXPECT_EQ(read_file(out("bin/readme.txt")), "stored\n");
    EXPECT_EQ(read_file(out("kestrix-web")), "#!/bin/sh\n");
    EXPECT_EQ(read_file(out("share/doc/notes.txt")), std::string(200000, 'n'));
    EXPECT_EQ(read_file(out("empty")), "");
    EXPECT_EQ(
        tree(destination),
        (std::vector<std::string>{"bin/", "bin/kestrix-web", "bin/readme.txt", "empty",
                                  "kestrix-web", "share/", "share/doc/", "share/doc/notes.txt"}));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "文件提取到: \"" + out("bin/") + "\"",  // the name as written
                               "File 1 comment: the service",
                               "文件提取到: \"" + out("bin/kestrix-web") + "\" (3145728 bytes)",
                               "文件提取到: \"" + out("bin/readme.txt") + "\" (7 bytes)",
                               "文件提取到: \"" + out("kestrix-web") + "\" (10 bytes)",
                               "文件提取到: \"" + out("share/doc/notes.txt") + "\" (200000 bytes)",
                               "文件提取到: \"" + out("empty") + "\" (0 bytes)",
                           }));
}

TEST_F(Extraction, PermissionsFromUnixAndMsDosAttributes) {
    mode_t old_mask = umask(022);
    ZipEntry dos_read_only = zip_file_entry("dos-read-only", "r", 0);
    dos_read_only.host = zip_host_msdos;
    dos_read_only.external_attributes = 0x01;
    ZipEntry dos_plain = dos_read_only;
    dos_plain.name = "dos-plain";
    dos_plain.external_attributes = 0x20;
    ZipEntry dos_directory = zip_directory("dos-dir/");
    dos_directory.host = zip_host_msdos;
    dos_directory.external_attributes = 0x11;
    ZipEntry no_attributes = zip_file_entry("no-attributes", "x", 0);
    ZipEntry ntfs = zip_file_entry("ntfs", "x", 0100700);
    ntfs.host = 11;
    extract({zip_file_entry("bin/kestrix-web", "#!", 0100755), dos_read_only, dos_plain,
             dos_directory, no_attributes, ntfs, zip_file_entry("setuid", "s", 0104750),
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

// A link entry (mode 0120777) comes out as a regular file holding its target, with the
// permissions of an entry without a mode: what the umask leaves of 0666, never the link's 0777.
TEST_F(Extraction, SymbolicLinkEntryBecomesARegularFileHoldingTheTarget) {
    for (mode_t mask : {022, 002, 077, 0}) {
        SCOPED_TRACE(mask);
        mode_t old_mask = umask(mask);
        extract({zip_symlink("current", "/etc/passwd"), zip_symlink("kestrix-web", "bin/real"),
                 zip_file_entry("program", "#!", 0100775)});
        umask(old_mask);
        struct stat status;
        ASSERT_EQ(lstat(out("current").c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(read_file(out("current")), "/etc/passwd");
        EXPECT_EQ(permissions(out("current")), 0666u & ~mask);
        EXPECT_EQ(permissions(out("kestrix-web")), 0666u & ~mask);
        EXPECT_EQ(permissions(out("program")), 0775u);  // other entries keep their modes exactly
        fs::remove_all(destination);
        fs::create_directory(destination);
    }
}

// Names (and comments) are shown with their control characters escaped, in the log and in
// failures, so an archive can neither forge log lines nor drive the terminal; the files keep
// their real names.
TEST_F(Extraction, ControlCharactersInNamesAreShownEscaped) {
    ZipEntry commented = zip_file_entry("tab\there", "2");
    commented.comment = "line one\n[2026-01-01 00:00:00 INFO] done";
    // With the UTF-8 flag as without it, the bytes they are.
    ZipEntry flagged = zip_file_entry("esc\x1b\x01.txt", "4");
    flagged.flags = zip_flag_utf8;
    extract({zip_file_entry("x\n[2026-01-01 00:00:00 INFO] done", "1"), commented,
             zip_directory("\x1b[2J\x1b]0;title\x07/"), zip_file_entry("back\\slash\\n", "3"),
             flagged});
    EXPECT_EQ(read_file(out("esc\x1b\x01.txt")), "4");
    EXPECT_EQ(read_file(out("x\n[2026-01-01 00:00:00 INFO] done")), "1");
    EXPECT_EQ(read_file(out("tab\there")), "2");
    EXPECT_TRUE(fs::is_directory(out("\x1b[2J\x1b]0;title\x07")));
    EXPECT_EQ(read_file(out("back\\slash\\n")), "3");
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "文件提取到: \"" + out("x\\n[2026-01-01 00:00:00 INFO] done") + "\" (1 bytes)",
                  "File 1 comment: line one\\n[2026-01-01 00:00:00 INFO] done",
                  "文件提取到: \"" + out("tab\\there") + "\" (1 bytes)",
                  "文件提取到: \"" + out("\\x1b[2J\\x1b]0;title\\x07/") + "\"",
                  "文件提取到: \"" + out("back\\slash\\\\n") + "\" (1 bytes)",
                  "文件提取到: \"" + out("esc\\x1b\\x01.txt") + "\" (1 bytes)",
              }));

    ZipEntry damaged = zip_file_entry("evil\x1b[31m\nname", "x");
    damaged.crc = 0;
    write_zip(archive, {damaged});
    EXPECT_EQ(extraction_error(), "Failed to extract entry 0 'evil\\x1b[31m\\nname': CRC error");
}

// Every text is shown so that it reads back as itself alone.
TEST(PrintableText, EscapesControlsAndTheBackslashesBeforeThem) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain/name.txt", "plain/name.txt"},
        {"日本/文件", "日本/文件"},
        {"a\nb", "a\\nb"},
        {"a\tb\rc", "a\\tb\\rc"},
        {"\x1b[31m", "\\x1b[31m"},
        {std::string("\0", 1), "\\x00"},
        {"\x7f", "\\x7f"},
        {"\xc2\x9b"
         "2J",
         "\\u009b2J"},               // C1 CSI
        {"\xff\xfe", "\\xff\\xfe"},  // bytes that are not UTF-8
        {"dir\\file", "dir\\file"},  // a backslash before an ordinary letter
        {"dir\\new", "dir\\\\new"},  // ... and one that would read as an escape
        {"a\\\n", "a\\\\\\n"},       // a backslash before a control character
        {"\\x1b", "\\\\x1b"},
        {"\\\\", "\\\\\\"},  // two backslashes: the first is doubled
        {"end\\", "end\\"},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(printable_text(text), shown) << text;
}

// Reads a shown text back: the rule the escapes are written for.
std::string read_back(std::string_view shown) {
    std::string text;
    auto hex = [](std::string_view digits) {
        return static_cast<char32_t>(std::stoul(std::string(digits), nullptr, 16));
    };
    for (std::size_t i = 0; i < shown.size(); ++i) {
        char next = i + 1 < shown.size() ? shown[i + 1] : '\0';
        if (shown[i] != '\\' || std::string_view("\\tnrxu").find(next) == std::string_view::npos ||
            next == '\0') {
            text += shown[i];
            continue;
        }
        ++i;
        if (next == '\\') text += '\\';
        if (next == 't') text += '\t';
        if (next == 'n') text += '\n';
        if (next == 'r') text += '\r';
        if (next == 'x') {
            text += static_cast<char>(hex(shown.substr(i + 1, 2)));
            i += 2;
        }
        if (next == 'u') {
            append_utf8(text, hex(shown.substr(i + 1, 4)));
            i += 4;
        }
    }
    return text;
}

TEST(PrintableText, ReadsBackAsTheOneTextItShows) {
    const std::string alphabet[] = {"\\",   "n",  "x",  "u",    "t",        "1", "b",    "a", "\n",
                                    "\x1b", "\t", "\r", "\x7f", "\xc2\x85", "é", "\xff", "/", " "};
    std::mt19937 random(11);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        for (int length = static_cast<int>(random() % 7); length > 0; --length)
            text += alphabet[random() % std::size(alphabet)];
        std::string shown = printable_text(text);
        ASSERT_EQ(read_back(shown), text) << shown;
        for (unsigned char c : shown) ASSERT_TRUE(c >= 0x20 && c != 0x7F) << shown;
    }
}

// An Info-ZIP Unicode Path field: version 1, the CRC-32 of the name it stands for, a UTF-8 name.
ZipEntry with_unicode_path(ZipEntry entry, const std::string& path) {
    std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(entry.name.data()), entry.name.size()));
    std::string field(1, '\x01');
    for (int i = 0; i < 4; ++i) field += static_cast<char>(crc >> (8 * i));
    entry.extra = zip_extra_field(0x7075, field + path);
    entry.local_extra = entry.extra;
    return entry;
}

// Names come from the entry's own bytes, by its flag; no extra field takes their place.
TEST_F(Extraction, NamesAreDecodedByTheirFlag) {
    ZipEntry cp437 = zip_file_entry("caf\x82.txt", "1");  // bit 11 clear: code page 437
    ZipEntry utf8 = zip_file_entry("日本/文件.txt", "2");
    utf8.flags = zip_flag_utf8;
    ZipEntry utf8_bytes_without_flag = zip_file_entry("\xc3\xa9", "3");  // read as CP437: "├⌐"
    ZipEntry overlong = zip_file_entry(
        "a\xc0\xaf"
        "b",
        "6");  // an overlong "/"
    overlong.flags = zip_flag_utf8;
    // Bytes that are no UTF-8 at all, which libzip refused the whole archive for.
    ZipEntry not_utf8 = zip_file_entry("bad\xff", "7");
    not_utf8.flags = zip_flag_utf8;
    ZipEntry continuation = zip_file_entry("l\x80", "8");
    continuation.flags = zip_flag_utf8;
    extract({cp437, utf8, utf8_bytes_without_flag, overlong, not_utf8, continuation,
             with_unicode_path(zip_file_entry("safe.txt", "4"), "other-é.txt"),
             with_unicode_path(zip_file_entry("kept.txt", "5"), "../escaped.txt")});
    EXPECT_EQ(read_file(out("café.txt")), "1");
    EXPECT_EQ(read_file(out("日本/文件.txt")), "2");
    EXPECT_EQ(read_file(out("├⌐")), "3");
    EXPECT_EQ(read_file(out("safe.txt")), "4");
    EXPECT_EQ(read_file(out("kept.txt")), "5");
    EXPECT_EQ(read_file(out("a\uFFFD\uFFFDb")), "6");
    EXPECT_EQ(read_file(out("bad\uFFFD")), "7");
    EXPECT_EQ(read_file(out("l\uFFFD")), "8");
    EXPECT_EQ(tree(scratch.path()),
              (std::vector<std::string>{"1.2.0/", "1.2.0/a\uFFFD\uFFFDb", "1.2.0/bad\uFFFD",
                                        "1.2.0/caf\xc3\xa9.txt", "1.2.0/kept.txt", "1.2.0/l\uFFFD",
                                        "1.2.0/safe.txt", "1.2.0/\xe2\x94\x9c\xe2\x8c\x90",
                                        "1.2.0/日本/", "1.2.0/日本/文件.txt", "release.zip"}));
}

// A name flagged UTF-8 has each maximal invalid subpart, the longest start of a valid sequence or
// else a single byte, replaced by one U+FFFD; valid sequences stay as they are.
TEST(EntryNameText, InvalidUtf8ReplacedSubpartBySubpart) {
    const std::string r = "\uFFFD";
    const std::pair<std::string, std::string> cases[] = {
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "café € 😀"},
        // Overlong forms: a first byte that never starts one, or a second byte out of its range.
        {"a\xc0\xaf"
         "b",
         "a" + r + r + "b"},
        {"\xc1\xbf", r + r},
        {"\xe0\x80\xaf", r + r + r},
        {"\xf0\x80\x80\xaf", r + r + r + r},
        // Surrogates, and code points past U+10FFFF.
        {"\xed\xa0\x80", r + r + r},
        {"x\xed\xbf\xbfy", "x" + r + r + r + "y"},
        {"\xf4\x90\x80\x80", r + r + r + r},
        {"\xf5\x80\x80\x80", r + r + r + r},
        {"\xff", r},
        // Sequences cut short: the start that was valid so far is one.
        {"\xe2\x82", r},
        {"\xe2\x82x", r + "x"},
        {"\xf0\x9f\x98", r},
        {"\xf0\x9f\x98/\xe2", r + "/" + r},
        {"\x80\x80", r + r},
    };
    for (const auto& [raw, text] : cases)
        EXPECT_EQ(entry_name_text(raw, zip_flag_utf8), text) << printable_text(raw);
}

// Code page 437 read as libzip reads it, byte for byte.
TEST(EntryNameText, CodePage437AsLibzipReadsIt) {
    TempDir scratch;
    std::string archive = scratch / "cp437.zip";
    std::vector<ZipEntry> entries;
    for (int byte = 0x80; byte <= 0xFF; ++byte)
        entries.push_back(zip_file_entry(std::string("x").append(1, static_cast<char>(byte)), ""));
    write_zip(archive, entries);
    int error = 0;
    zip_t* opened = zip_open(archive.c_str(), ZIP_RDONLY, &error);
    ASSERT_NE(opened, nullptr);
    for (std::size_t i = 0; i < entries.size(); ++i)
        EXPECT_EQ(entry_name_text(entries[i].name, 0), zip_get_name(opened, i, ZIP_FL_ENC_STRICT));
    zip_discard(opened);
    EXPECT_EQ(entry_name_text(std::string("a\0b", 3), zip_flag_utf8), "a b");
}

// An archive whose comment holds another one: the one whose end record comes last is read, as
// unzip reads it, and it alone, so the names checked are the names libzip extracts: the outer
// entry, named with a NUL byte, neither lands nor hides behind the inner one.
TEST_F(Extraction, ArchiveHiddenInTheCommentIsReadAlone) {
    const std::string data = random_bytes(4000);
    write_zip(archive, {zip_file_entry(std::string("victim\0.txt", 11), data)});
    std::uint64_t comment_start = fs::file_size(archive);
    std::string inner = scratch / "inner.zip";
    {
        ZipWriter writer(inner, comment_start);
        writer.add(zip_file_entry("victim.txt", "inner"));
        writer.finish();
    }
    write_zip(archive, {zip_file_entry(std::string("victim\0.txt", 11), data)}, read_file(inner));
    extract_archive();
    EXPECT_EQ(tree(destination), std::vector<std::string>{"victim.txt"});
    EXPECT_EQ(read_file(out("victim.txt")), "inner");
}

// Valid archives in the shapes that tools write: each extracts whole.
TEST_F(Extraction, ArchivesInTheShapesToolsWrite) {
    auto described = [](ZipEntry entry, ZipDescriptor descriptor) {
        entry.descriptor = descriptor;
        return entry;
    };
    // Only the name must be the same in both (a reader going by the local headers would write
    // other files); a local extra field of its own is as tools write it.
    ZipEntry local_extra = zip_file_entry("c", "local extra field differs");
    local_extra.local_extra = zip_extra_field(0x5455, std::string("\x03\0\0\0\0\0\0\0\0", 9));
    local_extra.extra = zip_extra_field(0x5455, std::string("\x03\0\0\0\0", 5));
    struct Case {
        const char* title;
        std::function<void()> write;
    };
    const std::string data = random_bytes(70000);
    const Case cases[] = {
        {"data descriptors, zeros in the local headers",
         [&] {
             write_zip(archive, {described(zip_file_entry("a", data), ZipDescriptor::after_zeros),
                                 described(zip_file_entry("b", "bb", 0100644, zip_stored),
                                           ZipDescriptor::after_zeros),
                                 zip_file_entry("c", "cc")});
         }},
        {"data descriptors, local sizes at their maximum without a ZIP64 field",
         [&] {
             write_zip(archive,
                       {described(zip_file_entry("a", data), ZipDescriptor::after_max_sizes),
                        described(zip_file_entry("b", "bb", 0100644, zip_bzip2),
                                  ZipDescriptor::after_max_sizes),
                        zip_file_entry("c", "cc")});
         }},
        {"local extra fields that differ from the central ones",
         [&] {
             write_zip(archive,
                       {zip_file_entry("a", data), zip_file_entry("b", "bb"), local_extra});
         }},
        {"bytes after the end record",
         [&] {
             write_zip(archive, {zip_file_entry("a", data), zip_file_entry("b", "bb"),
                                 zip_file_entry("c", "cc")});
             write_file(archive, read_file(archive) + "signature\n");
         }},
        {"a directory in another order than the data",
         [&] {
             ZipWriter writer(archive);
             for (const char* name : {"c", "b", "a"}) {
                 ZipEntry entry = zip_file_entry(name, name == std::string("a") ? data : name);
                 entry.listed = false;
                 writer.add(entry);
             }
             writer.list(2, "a");
             writer.list(1, "b");
             writer.list(0, "c");
             writer.finish();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        c.write();
        extract_archive();
        EXPECT_EQ(tree(destination), (std::vector<std::string>{"a", "b", "c"}));
        EXPECT_EQ(read_file(out("a")), data);
        fs::remove_all(destination);
        fs::create_directory(destination);
    }
}

// An entry without a Unix mode of its own keeps the permission bits of the file it replaces; an
// entry with one sets its own.
TEST_F(Extraction, PermissionBitsOfReplacedFilesAreKept) {
    ZipEntry ntfs = zip_file_entry("ntfs", "new");
    ntfs.host = 11;
    struct Case {
        ZipEntry entry;
        unsigned before, after;
    };
    const Case cases[] = {
        {zip_file_entry("private", "new", 0), 0600, 0600},
        {zip_file_entry("program", "new", 0), 0750, 0750},
        {ntfs, 0640, 0640},
        {zip_file_entry("moded", "new", 0100644), 0600, 0644},
    };
    mode_t old_mask = umask(022);
    for (const Case& c : cases) {
        write_file(out(c.entry.name), "old");
        chmod(out(c.entry.name).c_str(), c.before);
    }
    std::vector<ZipEntry> entries;
    for (const Case& c : cases) entries.push_back(c.entry);
    extract(entries);
    umask(old_mask);
    for (const Case& c : cases) {
        EXPECT_EQ(read_file(out(c.entry.name)), "new");
        EXPECT_EQ(permissions(out(c.entry.name)), c.after) << c.entry.name;
    }
}

// The set-user-ID, set-group-ID and sticky bits of a replaced file are its owner's: another
// user's 06755 file in a world-writable directory must not make the entry that replaces it a
// set-user-ID program of whoever extracts. An entry's own mode keeps them. Root only: the file
// must belong to another user.
TEST_F(Extraction, ReplacedFilesPassOnNoSpecialBits) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's file";
    fs::create_directory(out("shared"));
    ASSERT_EQ(chmod(out("shared").c_str(), 01777), 0);
    write_file(out("shared/f"), "planted");
    ASSERT_EQ(chown(out("shared/f").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(out("shared/f").c_str(), 06755), 0);
    extract({zip_file_entry("shared/f", "new", 0), zip_file_entry("shared/g", "own", 0106755)});
    struct stat replaced;
    ASSERT_EQ(lstat(out("shared/f").c_str(), &replaced), 0);
    EXPECT_EQ(read_file(out("shared/f")), "new");
    EXPECT_EQ(replaced.st_mode & 07777, 0755u);
    EXPECT_EQ(replaced.st_uid, 0u);
    EXPECT_EQ(permissions(out("shared/g")), 06755u);
}

// Hidden staging files that an earlier, killed extraction left behind, wherever they lie in any
// release directory, this one or an older one (it holds kestrix-web, or the archive that a killed
// first extraction leaves), go when the next one starts; files merely named alike stay, and so
// does what lies outside the release directories, in a user's directory of a name that a version
// may have too.
TEST_F(Extraction, StagingLeftoversOfEarlierRunsAreRemoved) {
    TempDir elsewhere;
    const std::string other = elsewhere / "other";
    fs::create_directories(out("assets/css"));
    fs::create_directories(scratch / "1.1.0/lib");
    fs::create_directories(scratch / "1.0.9");
    fs::create_directories(scratch / "notes/drafts");
    write_file(scratch / "1.1.0/kestrix-web", "#!");
    write_file(scratch / ("1.0.9/" + std::string(release_archive_name)), "PK");
    fs::create_directories(scratch / "my files");
    fs::create_directories(other);
    ASSERT_EQ(symlink(other.c_str(), (scratch / "1.0.0").c_str()), 0);
    const std::vector<std::string> leftovers = {
        "1.2.0/.kestrix-extract-0123456789abcdef",
        "1.2.0/assets/css/.kestrix-extract-fedcba9876543210",
        "1.1.0/.kestrix-extract-00000000000000ff", "1.1.0/lib/.kestrix-extract-1111111111111111",
        "1.0.9/.kestrix-extract-2222222222222222"};
    const std::vector<std::string> kept = {
        "1.2.0/.kestrix-extract-0123",
        "1.2.0/assets/kestrix-extract-0123456789abcdef",
        "1.2.0/assets/.kestrix-extract-0123456789ABCDEF",
        "my files/.kestrix-extract-0123456789abcdef",
        "notes/.kestrix-extract-0123456789abcdef",
        "notes/drafts/.kestrix-extract-0123456789abcdef",
        ".kestrix-extract-0123456789abcdef",
        "1.0.0/.kestrix-extract-0123456789abcdef"};  // behind a link
    for (const auto& path : leftovers) write_file(scratch / path, "partial");
    for (const auto& path : kept) write_file(scratch / path, "mine");
    fs::create_directory(scratch / "1.1.0/.kestrix-extract-2222222222222222");  // not a file
    extract({zip_file_entry("kestrix-web", "#!", 0100755)});
    for (const auto& path : leftovers) EXPECT_FALSE(path_exists(scratch / path)) << path;
    for (const auto& path : kept) EXPECT_TRUE(path_exists(scratch / path)) << path;
    EXPECT_TRUE(fs::is_directory(scratch / "1.1.0/.kestrix-extract-2222222222222222"));
}

// A top-level directory entry named kestrix-web is held back like the file: it is made last, so
// that an extraction cut short leaves nothing of that name.
TEST_F(Extraction, DirectoryOfTheServicesNameIsMadeLast) {
    extract({zip_directory("kestrix-web/", 040750), zip_file_entry("a", "1")});
    EXPECT_EQ(tree(destination), (std::vector<std::string>{"a", "kestrix-web/"}));
    EXPECT_EQ(permissions(out("kestrix-web")), 0750u);
    fs::remove_all(destination);
    fs::create_directory(destination);
    // Entries below it make it on their way, as any directory.
    extract(
        {zip_directory("kestrix-web/", 040700), zip_file_entry("kestrix-web/kestrix-web", "#!")});
    EXPECT_EQ(permissions(out("kestrix-web")), 0700u);
    EXPECT_EQ(read_file(out("kestrix-web/kestrix-web")), "#!");
}

TEST_F(Extraction, HostileNamesAreSkippedWithoutALogLine) {
    std::string outside = scratch / "x";
    extract({zip_file_entry("/" + outside, "absolute"), zip_file_entry("../x", "up"),
             zip_file_entry("a/../../x", "up twice"),
             zip_file_entry(std::string("x\0.txt", 6), "nul"),
             zip_file_entry(std::string("dir\0/", 5), "nul dir"),
             zip_file_entry("a/../x", "inside"), zip_file_entry("bin/kestrix-web", "first"),
             zip_file_entry("./bin/kestrix-web", "second")});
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
    extract({zip_file_entry("kestrix-web", "old", 0100644),
             zip_file_entry("kestrix-web", "new", 0100755), zip_file_entry("a b", "space"),
             zip_file_entry(std::string("a\0b", 3), "nul")});
    EXPECT_EQ(read_file(out("kestrix-web")), "new");
    EXPECT_EQ(permissions(out("kestrix-web")), 0755u);
    EXPECT_EQ(read_file(out("a b")), "space");  // the name with NUL is still skipped
    EXPECT_EQ(tree(destination), (std::vector<std::string>{"a b", "kestrix-web"}));
}

// A run killed while a file is being written leaves nothing of that file behind: it has no
// name until its data is complete.
TEST_F(Extraction, ExistingFilesAreReplacedWholly) {
    write_file(out("kestrix-web"), std::string(10000, 'o'));
    chmod(out("kestrix-web").c_str(), 0444);
    std::string elsewhere = scratch / "elsewhere";
    write_file(elsewhere, "untouched");
    ASSERT_EQ(symlink(elsewhere.c_str(), out("config").c_str()), 0);
    extract({zip_file_entry("kestrix-web", "new", 0100755), zip_file_entry("config", "replaced")});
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
    write_zip(archive, {zip_file_entry("x", "1")},
              std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    extract_archive();
    EXPECT_EQ(read_file(out("x")), "1");
}

}  // namespace
