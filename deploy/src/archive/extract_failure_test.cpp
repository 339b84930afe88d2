// Extractions that fail: the error handed back, word for word, and what the failure leaves on
// disk and in the process.
#include "extraction_fixture.h"

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>

namespace {

using namespace extraction_testing;
namespace fs = std::filesystem;

// Failures: each ends the extraction, and nothing appears under the entry's name.
struct FailureCase {
    const char* title;
    ZipEntry entry;
    const char* cause;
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

TEST_F(Extraction, DamagedEntriesFailAndLeaveNoFile) {
    std::string data(300000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251 * (i / 1000));
    // A whole deflate stream cut in half, from a copy of the entry compressed the usual way.
    write_zip(archive, {zip_file_entry("x", data)});
    std::string whole = read_file(archive);
    std::string stream = whole.substr(30 + 1, whole.find("PK\x01\x02") - 31);

    const FailureCase cases[] = {
        {"stored, bad CRC", with_crc(zip_file_entry("kestrix-web", data, 0100755, zip_stored), 1),
         "CRC error"},
        {"deflate, bad CRC", with_crc(zip_file_entry("kestrix-web", data, 0100755), 1),
         "CRC error"},
        {"bzip2, bad CRC", with_crc(zip_file_entry("kestrix-web", data, 0100755, zip_bzip2), 1),
         "CRC error"},
        {"corrupt deflate", with_raw(zip_file_entry("kestrix-web", data), "\xff\xff\xff garbage"),
         "Compressed data invalid"},
        {"corrupt deflate declared past 4 GiB (zlib's)",
         [&] {
             ZipEntry entry = with_raw(zip_file_entry("kestrix-web", data), "\xff\xff\xff garbage");
             entry.size = std::uint64_t{1} << 32;
             entry.zip64 = true;
             return entry;
         }(),
         "Compressed data invalid"},
        {"cut-short deflate",
         with_raw(zip_file_entry("kestrix-web", data), stream.substr(0, stream.size() / 2)),
         "Compressed data invalid"},
        {"corrupt bzip2",
         with_raw(zip_file_entry("kestrix-web", data, 0100755, zip_bzip2), "BZh9 garbage"),
         "Compressed data invalid"},
        {"encrypted",
         with_flags(zip_file_entry("kestrix-web", data, 0100755, zip_stored), zip_flag_encrypted),
         "Password required to decrypt file"},
        {"LZMA", with_method(zip_file_entry("kestrix-web", data, 0100755, zip_stored), 14),
         "Compression method not supported: method 14 (LZMA)"},
        {"Deflate64", with_method(zip_file_entry("kestrix-web", data, 0100755, zip_stored), 9),
         "Compression method not supported: method 9 (Deflate64)"},
        {"Zstandard", with_method(zip_file_entry("kestrix-web", data, 0100755, zip_stored), 93),
         "Compression method not supported: method 93 (Zstandard)"},
        {"PPMd", with_method(zip_file_entry("kestrix-web", data, 0100755, zip_stored), 98),
         "Compression method not supported: method 98 (PPMd)"},
        {"a method without a name",
         with_method(zip_file_entry("kestrix-web", data, 0100755, zip_stored), 77),
         "Compression method not supported: method 77"},
        {"hostile name still checked",
         with_method(zip_file_entry("../x", data, 0100755, zip_stored), 93),
         "Compression method not supported: method 93 (Zstandard)"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.title);
        write_zip(archive,
                  {zip_file_entry("before", "kept"), c.entry, zip_file_entry("after", "never")});
        EXPECT_EQ(extraction_error(),
                  fmt::format("Failed to extract entry 1 '{}': {}", c.entry.name, c.cause));
        EXPECT_EQ(tree(destination), std::vector<std::string>{"before"});
        fs::remove(out("before"));
    }
}

ZipEntry declaring_size(ZipEntry entry, std::uint64_t size) {
    entry.size = size;
    return entry;
}

// Whatever the method, the data must be exactly as long as the entry declares: the log line shows
// the declared size, and a small declared size must not let an entry fill the disk.
TEST_F(Extraction, DataOfAnotherSizeThanDeclaredFailsItsEntry) {
    const std::string data = random_bytes(300000);
    struct Case {
        std::uint16_t method;
        std::uint64_t declared;
        std::string cause;
    };
    // Deflate of 4 GiB and more is inflated by zlib, not igzip.
    const std::uint64_t past_4gib = (std::uint64_t{1} << 32) + 5;
    const Case cases[] = {
        {zip_deflate, past_4gib, "Data ends after 300000 of its declared 4294967301 bytes"},
        {zip_deflate, 1000, "Data runs past its declared size of 1000 bytes"},
        {zip_bzip2, 1000, "Data runs past its declared size of 1000 bytes"},
        {zip_stored, 1000, "Data runs past its declared size of 1000 bytes"},
        {zip_deflate, 400000, "Data ends after 300000 of its declared 400000 bytes"},
        {zip_bzip2, 400000, "Data ends after 300000 of its declared 400000 bytes"},
        {zip_deflate, 0, "Data runs past its declared size of 0 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("method {}, declared {}", c.method, c.declared));
        ZipEntry lie = declaring_size(zip_file_entry("lie", data, 0100644, c.method), c.declared);
        lie.zip64 = c.declared > 0xFFFFFFFF;
        write_zip(archive,
                  {zip_file_entry("before", "kept"), lie, zip_file_entry("after", "never")});
        EXPECT_EQ(extraction_error(), "Failed to extract entry 1 'lie': " + c.cause);
        EXPECT_EQ(tree(destination), std::vector<std::string>{"before"});
        fs::remove(out("before"));
    }
}

// An entry declared small whose data inflates to far more stops at its declared size: under a
// file-size limit a little above it, the failure is the declared size, not a write refused at
// the limit, so no more than that was written.
TEST_F(Extraction, NothingPastTheDeclaredSizeIsWritten) {
    ZipEntry bomb = zip_file_entry("bomb", "");
    constexpr std::uint64_t real_size = 16ull << 20;
    std::uint64_t produced = 0;
    bomb.content = [&produced](char* buffer, std::size_t capacity) {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, real_size - produced));
        std::memset(buffer, 0, n);
        produced += n;
        return n;
    };
    bomb.size = 1000;
    for (std::uint16_t method : {zip_deflate, zip_bzip2}) {
        SCOPED_TRACE(method);
        produced = 0;
        bomb.method = method;
        write_zip(archive, {bomb});
        rlimit saved;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit limited{1 << 20, saved.rlim_max};
        auto previous_handler = signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        std::string error = extraction_error();
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, previous_handler);
        EXPECT_EQ(
            error,
            "Failed to extract entry 0 'bomb': Data runs past its declared size of 1000 bytes");
        EXPECT_TRUE(tree(destination).empty());
    }
}

// A local header that tells another story than the central directory makes its entry damaged:
// a reader that goes by the local headers would see other files. Before a data descriptor (flag
// bit 3) the local values may be left out as zeros, but not be different.
TEST_F(Extraction, LocalHeaderThatDisagreesMakesItsEntryDamaged) {
    const std::string data = random_bytes(5000);
    auto local = [&](std::function<void(ZipEntry&)> change,
                     ZipDescriptor descriptor = ZipDescriptor::none) {
        ZipEntry entry = zip_file_entry("x", data);
        entry.descriptor = descriptor;
        change(entry);
        return entry;
    };
    struct Case {
        const char* title;
        ZipEntry entry;
        const char* differs;  // nullptr: the entry is extracted
    };
    const Case cases[] = {
        {"another method", local([](ZipEntry& e) { e.local_method = zip_stored; }),
         "the compression method"},
        {"another CRC-32", local([](ZipEntry& e) { e.local_crc = 0x12345678; }), "the CRC-32"},
        {"a larger compressed size", local([](ZipEntry& e) { e.local_compressed_size = 6000; }),
         "the compressed size"},
        {"a smaller compressed size", local([](ZipEntry& e) { e.local_compressed_size = 10; }),
         "the compressed size"},
        {"another size", local([](ZipEntry& e) { e.local_size = 4999; }), "the size"},
        {"zero sizes without a descriptor", local([](ZipEntry& e) { e.local_size = 0; }),
         "the size"},
        {"another ZIP64 size", local([](ZipEntry& e) {
             e.zip64 = true;
             e.local_size = 1ull << 33;
         }),
         "the size"},
        {"another ZIP64 compressed size", local([](ZipEntry& e) {
             e.zip64 = true;
             e.local_compressed_size = 7;
         }),
         "the compressed size"},
        {"ZIP64 sizes that agree", local([](ZipEntry& e) { e.zip64 = true; }), nullptr},
        {"another name", local([](ZipEntry& e) { e.local_name = "../../evil.txt"; }), "the name"},
        {"a name one byte longer", local([](ZipEntry& e) { e.local_name = "x/"; }), "the name"},
        {"a descriptor, another CRC-32 in the header",
         local([](ZipEntry& e) { e.local_crc = 1; }, ZipDescriptor::after_zeros), "the CRC-32"},
        {"a descriptor, another size in the header",
         local([](ZipEntry& e) { e.local_size = 1; }, ZipDescriptor::after_zeros), "the size"},
        {"a descriptor, the real values in the header",
         local(
             [&](ZipEntry& e) {
                 e.local_size = data.size();
                 e.local_crc = static_cast<std::uint32_t>(
                     crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
             },
             ZipDescriptor::after_zeros),
         nullptr},
        {"a descriptor, another method",
         local([](ZipEntry& e) { e.local_method = zip_bzip2; }, ZipDescriptor::after_zeros),
         "the compression method"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        write_zip(archive,
                  {zip_file_entry("before", "kept"), c.entry, zip_file_entry("after", "3")});
        if (c.differs == nullptr) {
            extract_archive();
            EXPECT_EQ(read_file(out("x")), data);
        } else {
            EXPECT_EQ(extraction_error(),
                      std::string("Failed to extract entry 1 'x': Local header disagrees with the "
                                  "central directory on ") +
                          c.differs);
            EXPECT_EQ(tree(destination), std::vector<std::string>{"before"});
        }
        fs::remove_all(destination);
        fs::create_directory(destination);
    }
    // Listed in another order than their data, which has them sorted first, the same.
    {
        ZipWriter writer(archive);
        ZipEntry first = zip_file_entry("before", "kept");
        ZipEntry renamed = zip_file_entry("x", data);
        renamed.local_name = "../../evil.txt";
        first.listed = renamed.listed = false;
        writer.add(first);
        writer.add(renamed);
        writer.list(1, "x");
        writer.list(0, "before");
        writer.finish();
    }
    EXPECT_EQ(extraction_error(),
              "Failed to extract entry 0 'x': Local header disagrees with the "
              "central directory on the name");
    EXPECT_TRUE(tree(destination).empty());
}

TEST_F(Extraction, ArchivesThatCannotBeReadFail) {
    // The end record's disk numbers and counts, as a split archive's last part has them.
    write_zip(archive, {zip_file_entry("first", "x")});
    const std::string whole = read_file(archive);
    auto with_end_field = [&whole](std::size_t at, char value) {
        std::string bytes = whole;
        bytes[bytes.size() - 22 + at] = value;
        return bytes;
    };
    const std::pair<std::string, const char*> cases[] = {
        {"<html>404 Not Found</html>", "Not a zip archive"},
        {"", "Not a zip archive"},
        {with_end_field(4, 1), "Multi-disk zip archives not supported"},   // this disk
        {with_end_field(6, 1), "Multi-disk zip archives not supported"},   // the directory's disk
        {with_end_field(8, 0), "Multi-disk zip archives not supported"},   // entries on this disk
        {with_end_field(10, 2), "Multi-disk zip archives not supported"},  // entries in all
        {with_end_field(12, 50), "Zip archive inconsistent"},              // directory size
    };
    for (const auto& [content, cause] : cases) {
        SCOPED_TRACE(cause);
        write_file(archive, content);
        EXPECT_EQ(extraction_error(), std::string("Failed to read the archive: ") + cause);
        EXPECT_TRUE(tree(destination).empty());
    }
}

// The bytes of the local header at `offset` changed by `damage`.
struct HeaderDamage {
    const char* title;
    std::function<void(std::string& bytes, std::size_t offset)> damage;
};

void put16(std::string& bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<char>(value & 0xFF);
    bytes[at + 1] = static_cast<char>(value >> 8);
}

// Without the up-front check of every local header, a damaged one fails only its own entry,
// when the extraction reaches it: the entries before it are in place.
TEST_F(Extraction, DamagedLocalHeaderFailsItsEntry) {
    const std::vector<ZipEntry> entries = {
        zip_file_entry("e0", "zero"), zip_file_entry("e1", "one"), zip_file_entry("e2", "two")};
    write_zip(archive, entries);
    const std::string whole = read_file(archive);
    std::vector<std::size_t> offsets;
    for (std::size_t at = 0; (at = whole.find("PK\x03\x04", at)) != std::string::npos; ++at)
        offsets.push_back(at);
    ASSERT_EQ(offsets.size(), 3u);

    const HeaderDamage damages[] = {
        {"signature destroyed", [](std::string& bytes, std::size_t at) { bytes[at + 3] = 0; }},
        {"name length past the directory",
         [](std::string& bytes, std::size_t at) { put16(bytes, at + 26, 0xFFFF); }},
        {"extra length past the directory",
         [](std::string& bytes, std::size_t at) { put16(bytes, at + 28, 0xFFFF); }},
    };
    for (const HeaderDamage& d : damages) {
        for (std::size_t k = 0; k < entries.size(); ++k) {
            SCOPED_TRACE(fmt::format("{}, entry {}", d.title, k));
            std::string bytes = whole;
            d.damage(bytes, offsets[k]);
            write_file(archive, bytes);
            EXPECT_EQ(extraction_error(),
                      fmt::format("Failed to extract entry {} 'e{}': Damaged local header", k, k));
            std::vector<std::string> kept;
            for (std::size_t i = 0; i < k; ++i)
                kept.push_back(std::string("e").append(std::to_string(i)));
            EXPECT_EQ(tree(destination), kept);
            fs::remove_all(destination);
            fs::create_directory(destination);
        }
    }
}

// Entries whose stored bytes overlap are refused before anything is written, whatever their
// names: they would make a small archive write any amount of data.
TEST_F(Extraction, OverlappingEntriesAreRefusedBeforeAnythingIsWritten) {
    ZipEntry unlisted = zip_file_entry("hidden", std::string(1000, 'h'));
    unlisted.listed = false;
    // A stored entry whose declared size reaches over the next entry's header and data.
    ZipEntry covering = zip_file_entry("outer", "abcd", 0100644, zip_stored);
    covering.compressed_size = 4 + 30 + 5 + 5;
    struct Case {
        const char* title;
        std::function<void(ZipWriter&)> write;
        const char* cause;
    };
    const Case cases[] = {
        {"one entry listed twice under its name",
         [](ZipWriter& w) {
             w.add(zip_file_entry("kestrix-web", std::string(1000, 'k')));
             w.list(0, "kestrix-web");
         },
         "Entries 0 and 1 overlap"},
        {"one entry listed under other names",
         [&](ZipWriter& w) {
             w.add(zip_file_entry("a", "first"));
             w.add(unlisted);
             w.list(1, "b");
             w.list(1, "c");
         },
         "Entries 1 and 2 overlap"},
        {"data reaching over the next entry",
         [&](ZipWriter& w) {
             w.add(covering);
             w.add(zip_file_entry("inner", "12345", 0100644, zip_stored));
         },
         "Entries 0 and 1 overlap"},
        {"listed out of order, sharing data",
         [&](ZipWriter& w) {
             w.add(zip_file_entry("a", "first"));
             w.add(zip_file_entry("z", "last"));
             w.list(0, "b");
         },
         "Entries 0 and 2 overlap"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        {
            ZipWriter writer(archive);
            c.write(writer);
            writer.finish();
        }
        EXPECT_EQ(extraction_error(), std::string("Failed to read the archive: ") + c.cause);
        EXPECT_TRUE(tree(destination).empty());
        EXPECT_TRUE(log.lines().empty());
    }
}

// The service executable gets its name last, once everything else is in place: an extraction
// that stops anywhere, before its entry, at it or after it, leaves none, so that the next run
// downloads and extracts the release again instead of starting an incomplete one.
TEST_F(Extraction, AStopLeavesNoServiceExecutable) {
    auto damaged = [](std::string name) {
        return with_crc(zip_file_entry(std::move(name), std::string(5000, 'd')), 0);
    };
    const ZipEntry service = zip_file_entry("kestrix-web", "#!/bin/sh\n", 0100755);
    struct Case {
        const char* title;
        std::vector<ZipEntry> entries;
        std::vector<std::string> left;
    };
    const Case cases[] = {
        {"before it", {zip_file_entry("a", "1"), damaged("b"), service}, {"a"}},
        {"at it", {zip_file_entry("a", "1"), with_crc(service, 0)}, {"a"}},
        {"after it",
         {zip_file_entry("a", "1"), service, zip_file_entry("c", "3"), damaged("d")},
         {"a", "c"}},
        {"at a later namesake", {service, zip_file_entry("a", "1"), damaged("kestrix-web")}, {"a"}},
        {"after a directory of its name",
         {zip_directory("kestrix-web/"), zip_file_entry("a", "1"), damaged("b")},
         {"a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        write_zip(archive, c.entries);
        EXPECT_NE(extraction_error(), text_of({}));
        EXPECT_EQ(tree(destination), c.left);
        fs::remove_all(destination);
        fs::create_directory(destination);
    }
}

std::size_t open_descriptors() {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

std::string little_endian(std::uint64_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i) & 0xFF);
    return out;
}

// One stored entry "x" whose ZIP64 local-header offset is past what a seek can reach (libzip
// reported it with the system's reason, in a string the error owns: found by the fuzzer leaking).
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

// A failed extraction has let go of what it held: the memory is the sanitizer build's to check,
// the descriptors and staged files are checked here.
TEST_F(Extraction, AFailureLeavesNothingHeld) {
    write_file(archive, archive_with_unreachable_entry());
    EXPECT_EQ(extraction_error(), "Failed to extract entry 0 'x': Damaged local header");

    struct Case {
        const char* title;
        std::function<void()> prepare;
    };
    const Case cases[] = {
        {"an entry out of reach", [&] { write_file(archive, archive_with_unreachable_entry()); }},
        {"not an archive", [&] { write_file(archive, "<html>404 Not Found</html>"); }},
        {"a damaged entry after a good one",
         [&] {
             write_zip(archive, {zip_file_entry("before", "kept"),
                                 with_crc(zip_file_entry("x", std::string(5000, 'x')), 0)});
         }},
        {"a file in the way of a directory",
         [&] {
             write_file(out("assets"), "a file");
             write_zip(archive, {zip_directory("assets/")});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        c.prepare();
        std::size_t before = open_descriptors();
        EXPECT_FALSE(unzip_file(archive, destination));
        EXPECT_EQ(open_descriptors(), before);
        for (const std::string& path : tree(destination))
            EXPECT_EQ(path.find(".kestrix-extract-"), std::string::npos) << path;
    }
}

// A write that fails partway through a file (at the file-size limit here, as on a full disk)
// ends the extraction with the system's reason and takes the partly written file with it.
TEST_F(Extraction, FailedWriteLeavesNoPartialFile) {
    write_zip(archive,
              {zip_file_entry("before", "kept"), zip_file_entry("large", std::string(1 << 20, 'l')),
               zip_file_entry("after", "never")});
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited{64 << 10, saved.rlim_max};
    auto previous_handler = signal(SIGXFSZ, SIG_IGN);
    std::size_t before = open_descriptors();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    std::string error = extraction_error();
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous_handler);
    EXPECT_EQ(error, "Failed to write '" + out("large") + "': " + std::strerror(EFBIG));
    EXPECT_EQ(tree(destination), std::vector<std::string>{"before"});
    EXPECT_EQ(open_descriptors(), before);
}

// A file and a directory of one name in the same archive stop the extraction, in either order,
// the service executable's name (held back until the end) as much as any other.
TEST_F(Extraction, FileAndDirectoryOfOneNameFail) {
    for (std::string name : {"assets", "kestrix-web"}) {
        SCOPED_TRACE(name);
        const std::pair<std::vector<ZipEntry>, std::string> cases[] = {
            {{zip_file_entry(name, "x"), zip_directory(name + "/")},
             "Failed to create the directory '" + out(name) + "': File exists"},
            {{zip_file_entry(name, "x"), zip_file_entry(name + "/inside", "y")},
             "Failed to create the directory '" + out(name) + "': File exists"},
            {{zip_file_entry(name, "x"), zip_file_entry(name + "/../other", "y")},
             "Failed to create the directory '" + out(name) + "': File exists"},
            {{zip_directory(name + "/"), zip_file_entry(name, "x")},
             "Failed to create '" + out(name) + "': Is a directory"},
        };
        for (const auto& [entries, error] : cases) {
            write_zip(archive, entries);
            EXPECT_EQ(extraction_error(), error);
            fs::remove_all(destination);
            fs::create_directory(destination);
        }
    }
}

TEST_F(Extraction, ThingsInTheWayFailWithTheSystemsReason) {
    fs::create_directories(out("kestrix-web/keep"));
    write_zip(archive, {zip_file_entry("kestrix-web", "x")});
    EXPECT_EQ(extraction_error(), "Failed to create '" + out("kestrix-web") + "': Is a directory");

    write_file(out("assets"), "a file");
    write_zip(archive, {zip_directory("assets/")});
    EXPECT_EQ(extraction_error(),
              "Failed to create the directory '" + out("assets") + "': File exists");
    write_zip(archive, {zip_file_entry("assets/app.js", "x")});
    EXPECT_EQ(extraction_error(),
              "Failed to create the directory '" + out("assets") + "': File exists");
    write_zip(archive, {zip_file_entry("a/..", "names the destination itself")});
    EXPECT_EQ(extraction_error(), "Failed to create '" + destination + "/': Is a directory");

    EXPECT_EQ(tree(scratch.path()),
              (std::vector<std::string>{"1.2.0/", "1.2.0/a/", "1.2.0/assets", "1.2.0/kestrix-web/",
                                        "1.2.0/kestrix-web/keep/", "release.zip"}));
    EXPECT_EQ(read_file(out("assets")), "a file");
}

// A symbolic link already in the release directory, to a directory outside it or inside, is
// never followed: an entry that would pass through it fails, naming it, and nothing is written
// or changed where it points.
TEST_F(Extraction, SymbolicLinksOnTheWayAreNeverFollowed) {
    std::string outside = scratch / "outside";
    fs::create_directories(outside);
    ASSERT_EQ(chmod(outside.c_str(), 0755), 0);
    fs::create_directories(out("assets/real"));
    ASSERT_EQ(symlink(outside.c_str(), out("lib").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), out("assets/css").c_str()), 0);
    ASSERT_EQ(symlink("real", out("assets/inner").c_str()), 0);
    struct Case {
        ZipEntry entry;
        std::string directory;  // the directory the entry needs
        std::string link;
    };
    const Case cases[] = {
        {zip_file_entry("lib/libkestrix.so", "x"), "lib", "lib"},
        {zip_directory("lib/", 040777), "lib", "lib"},
        {zip_file_entry("lib/plugins/one.so", "x"), "lib/plugins", "lib"},
        {zip_directory("lib/plugins/"), "lib/plugins", "lib"},
        {zip_file_entry("lib/../kestrix-web", "x", 0100755), "lib", "lib"},
        {zip_file_entry("assets/css/site.css", "x"), "assets/css", "assets/css"},
        {zip_file_entry("assets/inner/app.js", "x"), "assets/inner", "assets/inner"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry.name);
        write_zip(archive, {zip_file_entry("first", "kept"), c.entry});
        EXPECT_EQ(extraction_error(), fmt::format("Failed to create the directory '{}': '{}' is a "
                                                  "symbolic link",
                                                  out(c.directory), out(c.link)));
        EXPECT_TRUE(fs::is_empty(outside));
        EXPECT_TRUE(fs::is_empty(out("assets/real")));
        EXPECT_EQ(permissions(outside), 0755u);
        EXPECT_EQ(read_file(out("first")), "kept");
        EXPECT_FALSE(path_exists(out("kestrix-web")));
    }
}

// Root is not held back by permission bits: as root, these extractions run as nobody, in a child
// process of their own since privileges given up do not come back, in a program directory and
// destination opened up for it. The child reports the error's text on standard error.
class UnprivilegedExtraction : public Extraction {
protected:
    void open_up_for_nobody() {
        if (!root) return;
        ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0);
        ASSERT_EQ(chmod(destination.c_str(), 0777), 0);
    }
    [[noreturn]] void extract_unprivileged() {
        if (root && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0))
            _exit(3);
        Status extracted = unzip_file(archive, destination);
        std::fprintf(stderr, "%s\n", text_of(extracted).c_str());
        _exit(extracted ? 0 : 1);
    }

    const bool root = geteuid() == 0;
};

TEST_F(UnprivilegedExtraction, ReadOnlyDirectoryEntryMakesLaterFilesFail) {
    write_zip(archive,
              {zip_directory("locked/", 040555), zip_file_entry("locked/kestrix-web", "x")});
    open_up_for_nobody();
    EXPECT_EXIT(extract_unprivileged(), ::testing::ExitedWithCode(1),
                "^Failed to create '" + out("locked/kestrix-web") + "': Permission denied\n$");
}

// A directory entry that takes away the permission to enter it fails the later entries below it,
// whatever descriptors of deeper directories the extraction may hold: the same result under any
// limit on open descriptors.
TEST_F(UnprivilegedExtraction, ADirectoryLockedOnTheWayFailsEntriesBelowItUnderAnyDescriptorLimit) {
    std::vector<ZipEntry> entries = {zip_file_entry("a/sub/x1", "1"), zip_directory("a/", 040000)};
    for (int i = 0; i < 20; ++i)  // more directories than a low limit leaves room to hold
        entries.push_back(zip_file_entry(fmt::format("d{}/f", i), "f"));
    entries.push_back(zip_file_entry("a/sub/x2", "2"));
    write_zip(archive, entries);
    for (rlim_t limit : {1024, 64}) {
        SCOPED_TRACE(limit);
        open_up_for_nobody();
        auto extract_limited = [&] {
            rlimit descriptors{limit, limit};
            if (setrlimit(RLIMIT_NOFILE, &descriptors) != 0) _exit(3);
            extract_unprivileged();
        };
        EXPECT_EXIT(extract_limited(), ::testing::ExitedWithCode(1),
                    "^Failed to create the directory '" + out("a/sub") + "': Permission denied\n$");
        chmod(out("a").c_str(), 0755);
        fs::remove_all(destination);
        fs::create_directory(destination);
    }
}

// A run that fails on kestrix-web leaves no kestrix-web, so the next run extracts it afresh.
TEST_F(Extraction, FailedExecutableIsExtractedAgainNextTime) {
    std::string program(1 << 20, 'p');
    write_zip(archive, {zip_file_entry("kestrix-web", program, 0100755),
                        zip_file_entry("assets/app.js", "js")});
    std::string good = read_file(archive);
    write_zip(archive, {with_crc(zip_file_entry("kestrix-web", program, 0100755), 0),
                        zip_file_entry("assets/app.js", "js")});
    EXPECT_EQ(extraction_error(), "Failed to extract entry 0 'kestrix-web': CRC error");
    EXPECT_FALSE(path_exists(out("kestrix-web")));
    EXPECT_TRUE(tree(destination).empty());

    write_file(archive, good);
    extract_archive();
    EXPECT_EQ(read_file(out("kestrix-web")), program);
    EXPECT_EQ(permissions(out("kestrix-web")), 0755u);
}

}  // namespace
