// Finding the end record the archive is read by, and reading its directory's records from the
// raw bytes.
#include "archive/central_directory.h"
#include "archive/end_record.h"

#include "program_dir.h"
#include "zip_builder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace {

// The raw names of the directory found for the archive at `path`, or the error's text.
std::variant<std::vector<std::string>, std::string> names_found(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto end = find_archive_end(fd);
    std::variant<std::vector<std::string>, std::string> found;
    if (end) {
        std::vector<std::string> names;
        CentralDirectoryReader reader(fd, end->directory);
        CentralRecord record;
        while (reader.next(record)) names.emplace_back(record.name);
        EXPECT_TRUE(reader.at_end());
        EXPECT_EQ(names.size(), end->directory.count);
        found = names;
    } else {
        found = end.error().text();
    }
    close(fd);
    return found;
}

// An archive of `outer` whose comment is a whole archive of `inner`, its offsets counted from
// where the comment starts, so that its directory reads as well as the outer one.
void write_hiding(const std::string& path, const std::vector<ZipEntry>& outer,
                  const std::vector<ZipEntry>& inner) {
    write_zip(path, outer);
    std::uint64_t comment_start = std::filesystem::file_size(path);
    std::string inner_path = path + ".inner";
    {
        ZipWriter writer(inner_path, comment_start);
        for (const ZipEntry& entry : inner) writer.add(entry);
        writer.finish();
    }
    write_zip(path, outer, read_file(inner_path));
    std::filesystem::remove(inner_path);
}

// The first end record from the end whose directory checks out; those right after their
// directory before those with a gap, so a stray signature in the comment is passed over.
TEST(EndRecord, FirstFromTheEndWhoseDirectoryChecksOut) {
    TempDir scratch;
    std::string archive = scratch / "a.zip";
    const std::string nul_name("victim\0.txt", 11);
    const std::string data = random_bytes(4000);
    // The end record moved on by `gap` bytes, which stand between the directory and it.
    auto write_with_gap = [&](std::size_t gap) {
        write_zip(archive, {zip_file_entry("a", "1")});
        std::string bytes = read_file(archive);
        std::string end = bytes.substr(bytes.size() - 22);
        write_file(archive, bytes.substr(0, bytes.size() - 22) + std::string(gap, 'g') + end);
    };
    struct Case {
        const char* title;
        std::function<void()> write;
        std::variant<std::vector<std::string>, std::string> found;
    };
    const Case cases[] = {
        {"plain",
         [&] {
             write_zip(archive, {zip_file_entry("a", "1"), zip_file_entry(nul_name, "2")});
         },
         std::vector<std::string>{"a", nul_name}},
        {"a comment holding an end signature",
         [&] {
             write_zip(archive, {zip_file_entry("x", "1")},
                       std::string("PK\x05\x06", 4) + std::string(18, '\0'));
         },
         std::vector<std::string>{"x"}},
        {"a record larger than the reader's buffer",
         [&] {
             ZipEntry large = zip_file_entry(std::string(0xFFFF, 'n'), "1");
             large.comment = std::string(0xFFFF, 'c');
             write_zip(archive, {zip_file_entry("a", "1"), large, zip_file_entry("b", "2")});
         },
         std::vector<std::string>{"a", std::string(0xFFFF, 'n'), "b"}},
        {"bytes after the end record",
         [&] {
             write_zip(archive, {zip_file_entry("x", "1")});
             std::ofstream(archive, std::ios::binary | std::ios::app) << std::string("pad\0\0", 5);
         },
         std::vector<std::string>{"x"}},
        {"a comment holding another archive",
         [&] {
             write_hiding(archive, {zip_file_entry(nul_name, data)},
                          {zip_file_entry("victim.txt", "")});
         },
         std::vector<std::string>{"victim.txt"}},
        {"a comment holding copies of the end record",
         [&] {
             write_zip(archive, {zip_file_entry("a", "1"), zip_file_entry("b", "2")});
             append_end_record_copies(archive, 2978);
         },
         std::vector<std::string>{"a", "b"}},
        {"bytes between the directory and the end record", [&] { write_with_gap(100); },
         std::vector<std::string>{"a"}},
        {"no end record", [&] { write_file(archive, "<html>404 Not Found</html>"); },
         "Failed to read the archive: Not a zip archive"},
        {"an end record whose directory is cut short",
         [&] {
             write_zip(archive, {zip_file_entry("a", "1"), zip_file_entry("b", "2")});
             std::string bytes = read_file(archive);
             std::string end = bytes.substr(bytes.size() - 22);
             end[10] = 3;  // three entries, of which the directory holds two
             end[8] = 3;
             write_file(archive, bytes.substr(0, bytes.size() - 22) + end);
         },
         "Failed to read the archive: Zip archive inconsistent"},
        {"a size of 0xFFFFFFFF without a ZIP64 field, a value like any other",
         [&] {
             ZipEntry entry = zip_file_entry("b", "2");
             entry.size = 0xFFFFFFFF;
             write_zip(archive, {zip_file_entry("a", "1"), entry});
         },
         std::vector<std::string>{"a", "b"}},
        {"a ZIP64 field whose size is 0xFFFFFFFF itself",
         [&] {
             ZipEntry entry = zip_file_entry("b", "2");
             entry.size = 0xFFFFFFFF;
             entry.extra = zip_extra_field(0x0001, std::string("\xff\xff\xff\xff\0\0\0\0", 8));
             write_zip(archive, {zip_file_entry("a", "1"), entry});
         },
         std::vector<std::string>{"a", "b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        c.write();
        EXPECT_EQ(names_found(archive), c.found);
    }
}

// 65,535 entries fill the 16-bit count exactly; writers need not add a ZIP64 record for that.
TEST(CentralDirectory, FullSixteenBitCountWithoutZip64Record) {
    TempDir scratch;
    std::string archive = scratch / "full.zip";
    {
        ZipWriter writer(archive);
        for (int i = 0; i < 0xFFFF; ++i)
            writer.add(zip_file_entry(std::to_string(i), "", 0100644, zip_stored));
        writer.finish();
    }
    // The writer adds ZIP64 records at this count: cut them out, leaving the classic end record
    // (which counts 0xFFFF already) with the directory's true size and place.
    std::string bytes = read_file(archive);
    const std::size_t end_size = 22, locator_size = 20, zip64_size = 56;
    std::size_t zip64_record = bytes.size() - end_size - locator_size - zip64_size;
    ASSERT_EQ(bytes.compare(zip64_record, 4, "PK\x06\x06"), 0);
    std::string end = bytes.substr(bytes.size() - end_size);
    std::uint64_t directory_offset = 0;
    for (int i = 7; i >= 0; --i)
        directory_offset =
            directory_offset << 8 | static_cast<unsigned char>(bytes[zip64_record + 48 + i]);
    auto put32 = [&end](std::size_t at, std::uint64_t value) {
        for (int i = 0; i < 4; ++i) end[at + i] = static_cast<char>(value >> (8 * i));
    };
    put32(12, zip64_record - directory_offset);
    put32(16, directory_offset);
    std::ofstream(archive, std::ios::binary | std::ios::trunc)
        << bytes.substr(0, zip64_record) << end;

    auto found = names_found(archive);
    ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(found))
        << std::get<std::string>(found);
    auto& names = std::get<std::vector<std::string>>(found);
    ASSERT_EQ(names.size(), 0xFFFFu);
    EXPECT_EQ(names.back(), "65534");
}

}  // namespace
