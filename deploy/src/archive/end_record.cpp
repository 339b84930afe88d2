#include "archive/end_record.h"

#include "archive/entry_data.h"
#include "archive/zip_format.h"
#include "util/file_io.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace {

constexpr std::uint32_t end_signature = 0x06054b50;
constexpr std::uint32_t zip64_end_signature = 0x06064b50;
constexpr std::uint32_t zip64_locator_signature = 0x07064b50;
constexpr std::size_t end_record_size = 22;
constexpr std::size_t locator_size = 20;
constexpr std::size_t zip64_end_size = 56;
constexpr std::size_t comment_length_at = 20;

// What an end record says, through its ZIP64 record when a locator precedes it.
struct Described {
    CentralDirectory directory;
    bool zip64 = false;
    bool adjacent = false;  // the directory, or its ZIP64 record, ends right before the record
};

// The directory the end record `end`, at `position`, describes; none when it cannot lie before
// the record.
std::optional<Described> describe(int fd, const unsigned char* end, std::uint64_t position) {
    // Without a locator the values stand as they are, even at their maximum: an archive of
    // exactly 65,535 entries need not have one, and libzip reads it so.
    Described described{
        {little_endian(end + 16, 4), little_endian(end + 12, 4), little_endian(end + 10, 2)}};
    std::uint64_t records_end = position;
    unsigned char locator[locator_size];
    if (position >= locator_size &&
        read_at(fd, position - locator_size, locator, sizeof locator) ==
            std::int64_t{locator_size} &&
        little_endian(locator, 4) == zip64_locator_signature) {
        unsigned char record[zip64_end_size];
        std::uint64_t record_offset = little_endian(locator + 8, 8);
        if (read_at(fd, record_offset, record, sizeof record) != std::int64_t{zip64_end_size} ||
            little_endian(record, 4) != zip64_end_signature)
            return std::nullopt;
        described.directory = {little_endian(record + 48, 8), little_endian(record + 40, 8),
                               little_endian(record + 32, 8)};
        described.zip64 = true;
        // The record's size counts what follows its first 12 bytes.
        described.adjacent =
            record_offset + 12 + little_endian(record + 4, 8) == position - locator_size;
        records_end = record_offset;
    } else {
        described.adjacent = true;
    }
    const CentralDirectory& directory = described.directory;
    if (directory.offset > records_end || directory.size > records_end - directory.offset)
        return std::nullopt;
    described.adjacent = described.adjacent && directory.offset + directory.size == records_end;
    return described;
}

// What keeps `directory` from checking out, nothing when it does; its count becomes the number
// of records read.
std::optional<std::string> check_directory(int fd, CentralDirectory& directory, bool zip64) {
    CentralDirectoryReader reader(fd, directory);
    CentralRecord record;
    std::uint64_t count = 0;
    for (; reader.next(record); ++count)
        if (record.lacks_zip64_value)
            return fmt::format(
                "Entry {} gives a size or offset of 0xFFFFFFFF without a ZIP64 field for it",
                count);
    bool count_fits = zip64 ? count == directory.count
                            : count >= directory.count && (count - directory.count) % 0x10000 == 0;
    if (!reader.at_end() || !count_fits) return "Zip archive inconsistent";  // libzip's words
    directory.count = count;
    return std::nullopt;
}

}  // namespace

Result<ArchiveEnd> find_archive_end(int fd) {
    struct stat status;
    if (fstat(fd, &status) != 0) return archive_failure(std::strerror(errno));
    auto size = static_cast<std::uint64_t>(status.st_size);
    // The longest comment, the record and a ZIP64 locator before it, as libzip looks.
    auto tail_size = static_cast<std::size_t>(
        std::min<std::uint64_t>(size, 0xFFFF + end_record_size + locator_size));
    std::vector<unsigned char> tail(tail_size);
    std::uint64_t tail_offset = size - tail_size;
    if (read_at(fd, tail_offset, tail.data(), tail.size()) != static_cast<std::int64_t>(tail_size))
        return archive_failure(std::strerror(errno));

    std::optional<std::string> problem;
    bool any_record = false;
    for (bool adjacent_only : {true, false}) {
        for (std::size_t at = tail_size < end_record_size ? 0 : tail_size - end_record_size + 1;
             at-- > 0;) {
            if (little_endian(tail.data() + at, 4) != end_signature) continue;
            any_record = true;
            std::uint64_t position = tail_offset + at;
            auto described = describe(fd, tail.data() + at, position);
            if (!described || described->adjacent != adjacent_only) continue;
            if (auto wrong = check_directory(fd, described->directory, described->zip64)) {
                if (!problem) problem = std::move(wrong);
                continue;
            }
            ArchiveEnd end{described->directory, position, {}};
            if (described->zip64) {
                end.kept = position - locator_size;
                end.end_records.resize(locator_size);
                if (read_at(fd, end.kept, end.end_records.data(), locator_size) !=
                    std::int64_t{locator_size})
                    return archive_failure(std::strerror(errno));
            }
            end.end_records.append(reinterpret_cast<const char*>(tail.data()) + at,
                                   comment_length_at);
            end.end_records.append(2, '\0');  // no comment
            return end;
        }
    }
    if (!any_record) return archive_failure("Not a zip archive");  // libzip's words
    return archive_failure(problem.value_or("Zip archive inconsistent"));
}
