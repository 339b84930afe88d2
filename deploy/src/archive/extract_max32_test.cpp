// Sizes and offsets of 0xFFFFFFFF that no ZIP64 field holds, as Info-ZIP's zip, bsdtar and CPack
// write a file of 4 GiB less a byte: values like any other where the local header and the data
// agree, a refusal of the archive where they do not. The archives of 4 GiB are sparse files,
// their data holes: nothing here writes 4 GiB.
#include "extraction_fixture.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>

namespace {

using namespace extraction_testing;

constexpr std::uint64_t max32 = 0xFFFFFFFF;
constexpr std::uint32_t crc_of_1 = 0x83DCEFB7;  // of "1"

std::string le(std::uint64_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i) & 0xFF);
    return out;
}

// One stored entry as its local header and central record give it, each field as written.
struct RawEntry {
    std::string name;
    std::uint64_t offset;  // where its local header goes
    std::uint32_t crc;
    std::uint32_t compressed_size, size;  // in the central record
    std::uint32_t local_compressed_size, local_size;
    std::string data;  // written after the header; the rest of `compressed_size` stays a hole
    std::string local_extra;
    std::optional<std::uint32_t> listed_offset;  // in the central record, when not `offset`
};

std::string local_header(const RawEntry& e) {
    return le(0x04034b50, 4) + le(20, 2) + le(0, 2) + le(0, 2) + le(0x21, 4) + le(e.crc, 4) +
           le(e.local_compressed_size, 4) + le(e.local_size, 4) + le(e.name.size(), 2) +
           le(e.local_extra.size(), 2) + e.name + e.local_extra;
}

std::string central_record(const RawEntry& e) {
    return le(0x02014b50, 4) + le(0x031e, 2) + le(20, 2) + le(0, 2) + le(0, 2) + le(0x21, 4) +
           le(e.crc, 4) + le(e.compressed_size, 4) + le(e.size, 4) + le(e.name.size(), 2) +
           le(0, 6) + le(0, 2) + le(0100644u << 16, 4) +
           le(e.listed_offset.value_or(std::min<std::uint64_t>(e.offset, max32)), 4) + e.name;
}

// The entries at their offsets, the directory after the last one's stored bytes, and end records
// (ZIP64 ones when the directory lies past 4 GiB).
void write_raw_archive(const std::string& path, const std::vector<RawEntry>& entries) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::string directory;
    std::uint64_t directory_offset = 0;
    for (const RawEntry& e : entries) {
        std::string header = local_header(e) + e.data;
        ASSERT_EQ(pwrite(fd, header.data(), header.size(), static_cast<off_t>(e.offset)),
                  static_cast<ssize_t>(header.size()));
        directory_offset = std::max(
            directory_offset, e.offset + local_header(e).size() + std::uint64_t{e.compressed_size});
        directory += central_record(e);
    }
    std::string end;
    std::uint64_t count = entries.size();
    if (directory_offset >= max32) {
        std::uint64_t zip64_end = directory_offset + directory.size();
        end = le(0x06064b50, 4) + le(44, 8) + le(0x032d, 2) + le(45, 2) + le(0, 8) + le(count, 8) +
              le(count, 8) + le(directory.size(), 8) + le(directory_offset, 8) + le(0x07064b50, 4) +
              le(0, 4) + le(zip64_end, 8) + le(1, 4);
    }
    end += le(0x06054b50, 4) + le(0, 4) + le(count, 2) + le(count, 2) + le(directory.size(), 4) +
           le(std::min(directory_offset, max32), 4) + le(0, 2);
    std::string tail = directory + end;
    ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(directory_offset)),
              static_cast<ssize_t>(tail.size()));
    ASSERT_EQ(close(fd), 0);
}

// An entry of 4 GiB less a byte, stored, its sizes plain in both headers unless `local` says
// otherwise; the data a hole.
RawEntry big_entry(std::uint32_t local_size = max32, std::string local_extra = "") {
    return {"big", 0, 0, max32, max32, max32, local_size, "", std::move(local_extra), {}};
}

TEST_F(Extraction, MaximalValuesWithoutZip64AreValuesWhereTheHeadersAgree) {
    auto unheld = [](int index) {
        return fmt::format(
            "Failed to read the archive: Entry {} gives a size or offset of "
            "0xFFFFFFFF without a ZIP64 field for it",
            index);
    };
    // A first entry skipped for its name, whose stored bytes put the next local header at
    // 0xFFFFFFFF exactly; the next says so without ZIP64.
    const std::uint64_t padding = max32 - 30 - 6;
    const RawEntry pad{"../pad",
                       0,
                       0,
                       static_cast<std::uint32_t>(padding),
                       static_cast<std::uint32_t>(padding),
                       static_cast<std::uint32_t>(padding),
                       static_cast<std::uint32_t>(padding),
                       "",
                       "",
                       {}};
    const RawEntry at_max{"x", max32, crc_of_1, 1, 1, 1, 1, "1", "", {}};
    // The offset says 0xFFFFFFFF, and no header is there: it lies at 40.
    const RawEntry nowhere{"x", 40, crc_of_1, 1, 1, 1, 1, "1", "", 0xFFFFFFFF};
    const RawEntry first{"a", 0, crc_of_1, 1, 1, 1, 1, "1", "", {}};
    struct Case {
        const char* title;
        std::vector<RawEntry> entries;
        std::string outcome;  // the error, or "" for an extraction that goes through
    };
    const Case cases[] = {
        {"an offset of 0xFFFFFFFF, the local header there", {pad, at_max}, ""},
        {"an offset of 0xFFFFFFFF, no local header there", {first, nowhere}, unheld(1)},
        {"a size of 0xFFFFFFFF, the local header agreeing",
         {big_entry()},
         "Failed to write '" + out("big") + "': " + std::strerror(EFBIG)},
        {"a size of 0xFFFFFFFF, the local header giving another", {big_entry(1)}, unheld(0)},
        {"a size of 0xFFFFFFFF, the local header's ZIP64 field giving another",
         {big_entry(max32, le(1, 2) + le(16, 2) + le(1, 8) + le(max32, 8))},
         unheld(0)},
    };
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto previous_handler = signal(SIGXFSZ, SIG_IGN);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        write_raw_archive(archive, c.entries);
        // A write past 1 MiB fails: the agreeing entry of 4 GiB is read, never written whole.
        rlimit limited{1 << 20, saved.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        std::string error = extraction_error();
        setrlimit(RLIMIT_FSIZE, &saved);
        EXPECT_EQ(error, c.outcome.empty() ? "(no failure)" : c.outcome);
        if (c.outcome.empty()) {
            EXPECT_EQ(read_file(out("x")), "1");
        }
        std::filesystem::remove_all(destination);
        std::filesystem::create_directory(destination);
    }
    signal(SIGXFSZ, previous_handler);
}

// Data of another size than a plain 0xFFFFFFFF declares fails its entry as any other would.
TEST_F(Extraction, MaximalSizeWithoutZip64MustMatchTheData) {
    ZipEntry unbounded = zip_file_entry("huge", "x");
    unbounded.size = 0xFFFFFFFF;  // in both headers
    write_zip(archive, {zip_file_entry("first", "x"), unbounded});
    EXPECT_EQ(
        extraction_error(),
        "Failed to extract entry 1 'huge': Data ends after 1 of its declared 4294967295 bytes");
    EXPECT_EQ(tree(destination), std::vector<std::string>{"first"});
}

}  // namespace
