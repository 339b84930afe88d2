#include "archive/end_record.h"

#include "archive/entry_data.h"
#include "archive/zip_format.h"
#include "util/file_io.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <tuple>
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
    bool multi_disk = false;
};

// The directory the end record `end`, at `position`, describes; none when it cannot lie before
// the record.
std::optional<Described> describe(int fd, const unsigned char* end, std::uint64_t position) {
    // Without a locator the values stand as they are, even at their maximum: an archive of
    // exactly 65,535 entries need not have one.
    Described described{
        {little_endian(end + 16, 4), little_endian(end + 12, 4), little_endian(end + 10, 2)}};
    described.multi_disk = little_endian(end + 4, 2) != 0 || little_endian(end + 6, 2) != 0 ||
                           little_endian(end + 8, 2) != little_endian(end + 10, 2);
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
        // The ZIP64 record's own disk numbers and counts stand for the classic ones.
        described.multi_disk =
            little_endian(locator + 4, 4) != 0 || little_endian(locator + 16, 4) > 1 ||
            little_endian(record + 16, 4) != 0 || little_endian(record + 20, 4) != 0 ||
            little_endian(record + 24, 8) != little_endian(record + 32, 8);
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

struct Candidate {
    Described described;
    std::uint64_t position;
    bool reaches_end;  // its comment ends where the file does
};

// One walk of the records from a directory start: for each place where a candidate's directory
// would end, the number of records read when the walk met it there at a record's end.
struct Walk {
    std::map<std::uint64_t, std::optional<std::uint64_t>> counts_at;
    bool cut_off = false;  // the budget ended it before the furthest place
};

// Reads no further once `budget` bytes are read; hands back how many were.
std::uint64_t walk_records(int fd, std::uint64_t start, Walk& walk, std::uint64_t budget) {
    std::uint64_t furthest = walk.counts_at.rbegin()->first;
    CentralDirectoryReader reader(fd, {start, furthest - start, 0});
    CentralRecord record;
    for (std::uint64_t count = 0; reader.position() < furthest;) {
        if (reader.bytes_read() >= budget) {
            walk.cut_off = true;
            break;
        }
        if (!reader.next(record)) break;
        ++count;
        auto at = walk.counts_at.find(reader.position());
        if (at != walk.counts_at.end()) at->second = count;
    }
    return reader.bytes_read();
}

// Whether the candidate's directory is whole records to its last byte, and as many as it counts;
// its count becomes the number read.
bool checks_out(const Walk& walk, CentralDirectory& directory, bool zip64) {
    auto at = walk.counts_at.find(directory.offset + directory.size);
    if (at == walk.counts_at.end()) return false;
    // An empty directory is met at its start, before any walk.
    if (directory.size > 0 && !at->second) return false;
    std::uint64_t count = directory.size == 0 ? 0 : *at->second;
    bool fits = zip64 ? count == directory.count
                      : count >= directory.count && (count - directory.count) % 0x10000 == 0;
    if (fits) directory.count = count;
    return fits;
}

}  // namespace

Result<ArchiveEnd> find_archive_end(int fd) {
    struct stat status;
    if (fstat(fd, &status) != 0) return archive_failure(std::strerror(errno));
    auto size = static_cast<std::uint64_t>(status.st_size);
    // The longest comment, the record and a ZIP64 locator before it.
    auto tail_size = static_cast<std::size_t>(
        std::min<std::uint64_t>(size, 0xFFFF + end_record_size + locator_size));
    std::vector<unsigned char> tail(tail_size);
    std::uint64_t tail_offset = size - tail_size;
    if (read_at(fd, tail_offset, tail.data(), tail.size()) != static_cast<std::int64_t>(tail_size))
        return archive_failure(std::strerror(errno));

    std::vector<Candidate> candidates;
    bool any_record = false;
    for (std::size_t at = tail_size < end_record_size ? 0 : tail_size - end_record_size + 1;
         at-- > 0;) {
        if (little_endian(tail.data() + at, 4) != end_signature) continue;
        any_record = true;
        std::uint64_t position = tail_offset + at;
        auto described = describe(fd, tail.data() + at, position);
        if (!described) continue;
        std::uint64_t comment = little_endian(tail.data() + at + comment_length_at, 2);
        candidates.push_back({*described, position, position + end_record_size + comment == size});
    }
    if (!any_record) return archive_failure("Not a zip archive");
    // Found from the end backwards already: a stable sort keeps that order within each kind.
    std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        return std::tuple(!a.reaches_end, !a.described.adjacent) <
               std::tuple(!b.reaches_end, !b.described.adjacent);
    });

    std::optional<std::string> problem;
    std::map<std::uint64_t, Walk> walks;  // by directory start
    // The first walk is the archive's own reading; the others share a budget.
    std::uint64_t unlimited = ~std::uint64_t{0};
    std::uint64_t budget = std::max<std::uint64_t>(size, 1 << 20);
    bool first_walk = true;
    for (Candidate& candidate : candidates) {
        Described& described = candidate.described;
        if (described.multi_disk) {
            if (!problem) problem = "Multi-disk zip archives not supported";  // libzip's words
            continue;
        }
        std::uint64_t start = described.directory.offset;
        auto [found, unwalked] = walks.try_emplace(start);
        Walk& walk = found->second;
        if (unwalked) {
            for (const Candidate& other : candidates)
                if (other.described.directory.offset == start)
                    walk.counts_at.try_emplace(start + other.described.directory.size);
            std::uint64_t read = walk_records(fd, start, walk, first_walk ? unlimited : budget);
            if (!first_walk) budget -= std::min(budget, read);
            first_walk = false;
        }
        if (checks_out(walk, described.directory, described.zip64))
            return ArchiveEnd{described.directory};
        if (!problem) problem = "Zip archive inconsistent";  // libzip's words
    }
    return archive_failure(problem.value_or("Zip archive inconsistent"));
}
