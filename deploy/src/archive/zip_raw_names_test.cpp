// Finding the entries whose raw names hold NUL, straight from the central directory.
#include "archive/zip_raw_names.h"

#include "program_dir.h"
#include "zip_builder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

std::optional<std::vector<std::uint64_t>> scan(const std::string& archive, std::uint64_t count) {
    int fd = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    auto found = entries_with_nul_in_name(fd, count);
    close(fd);
    return found;
}

TEST(RawNames, EntriesWithNulAreFoundByIndex) {
    TempDir scratch;
    std::string archive = scratch / "a.zip";
    write_zip(archive, {zip_file("a", "1"), zip_file(std::string("b\0c", 3), "2"),
                        zip_file("d", "3"), zip_file(std::string("\0", 1), "4")});
    EXPECT_EQ(scan(archive, 4), (std::vector<std::uint64_t>{1, 3}));
    EXPECT_EQ(scan(archive, 5), std::nullopt);  // not the directory libzip read
}

// 65,535 entries fill the 16-bit count exactly; writers need not add a ZIP64 record for that.
TEST(RawNames, FullSixteenBitCountWithoutZip64Record) {
    TempDir scratch;
    std::string archive = scratch / "full.zip";
    {
        ZipWriter writer(archive);
        for (int i = 0; i < 0xFFFF; ++i)
            writer.add(zip_file(std::to_string(i), "", 0100644, zip_stored));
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

    auto found = scan(archive, 0xFFFF);
    ASSERT_TRUE(found.has_value());
    EXPECT_TRUE(found->empty());
}

}  // namespace
