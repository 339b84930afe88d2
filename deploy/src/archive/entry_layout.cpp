#include "archive/entry_layout.h"

#include "archive/entry_data.h"
#include "archive/zip_format.h"
#include "util/file_io.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>
#include <vector>

namespace {

constexpr std::uint32_t local_signature = 0x04034b50;
constexpr std::size_t local_header_size = 30;
constexpr std::size_t window_size = 64 * 1024;
constexpr std::size_t sparse_read_size = 4 * 1024;

// The fixed part of local headers, in the order of their offsets, through a window that moves
// forward: the headers of small entries come 64 KiB at a time, those of large ones a few KiB at
// each header.
class LocalHeaders {
public:
    explicit LocalHeaders(int fd) : fd_(fd), buffer_(window_size) {}

    // The header's bytes at `offset`, or nullptr when the file ends first or cannot be read.
    const unsigned char* at(std::uint64_t offset) {
        bool held = offset >= start_ && offset - start_ + local_header_size <= length_;
        if (!held) {
            bool near = offset >= start_ && offset - start_ < length_ + window_size;
            std::int64_t n =
                read_at(fd_, offset, buffer_.data(), near ? window_size : sparse_read_size);
            start_ = offset;
            length_ = n < 0 ? 0 : static_cast<std::size_t>(n);
            if (length_ < local_header_size) return nullptr;
        }
        return buffer_.data() + (offset - start_);
    }

private:
    int fd_;
    std::vector<unsigned char> buffer_;
    std::uint64_t start_ = 0;
    std::size_t length_ = 0;
};

struct PlacedEntry {
    std::uint64_t offset, compressed_size, index;
};

// Takes the entries in the order of their offsets, so that an entry overlaps one before it
// exactly when it starts before the furthest end so far.
class OverlapCheck {
public:
    OverlapCheck(int fd, std::uint64_t directory_offset)
        : headers_(fd), directory_offset_(directory_offset) {}

    Status take(const PlacedEntry& entry) {
        std::optional<std::uint64_t> end = stored_end(entry);
        if (!end) {
            first_damaged = std::min(first_damaged.value_or(entry.index), entry.index);
            return {};
        }
        if (entry.offset < reached_.end) {
            auto [first, second] = std::minmax(reached_.index, entry.index);
            return archive_failure(fmt::format("Entries {} and {} overlap", first, second));
        }
        if (*end > reached_.end) reached_ = Reach{*end, entry.index};
        return {};
    }

    std::optional<std::uint64_t> first_damaged;

private:
    struct Reach {
        std::uint64_t end, index;
    };

    // Where the entry's compressed data ends; none when its local header is damaged.
    std::optional<std::uint64_t> stored_end(const PlacedEntry& entry) {
        if (entry.offset >= directory_offset_) return std::nullopt;
        const unsigned char* header = headers_.at(entry.offset);
        if (header == nullptr || little_endian(header, 4) != local_signature) return std::nullopt;
        std::uint64_t data = entry.offset + local_header_size + little_endian(header + 26, 2) +
                             little_endian(header + 28, 2);
        if (data > directory_offset_ || entry.compressed_size > directory_offset_ - data)
            return std::nullopt;
        return data + entry.compressed_size;
    }

    LocalHeaders headers_;
    std::uint64_t directory_offset_;
    Reach reached_{0, 0};  // the furthest end so far; every entry ends past offset 0
};

Error unreadable_directory() {
    return archive_failure("Zip archive inconsistent");
}

}  // namespace

Result<std::optional<std::uint64_t>> check_entry_layout(int fd, const CentralDirectory& directory) {
    // First in the directory's own order, which is the order of the data in archives as tools
    // write them: nothing is kept for each entry.
    {
        OverlapCheck check(fd, directory.offset);
        CentralDirectoryReader reader(fd, directory);
        CentralRecord record;
        bool ordered = true;
        std::uint64_t previous = 0;
        for (std::uint64_t index = 0; ordered && index < directory.count; ++index) {
            if (!reader.next(record)) return unreadable_directory();
            ordered = record.local_header_offset >= previous;
            previous = record.local_header_offset;
            if (!ordered) break;
            TRY(check.take({record.local_header_offset, record.compressed_size, index}));
        }
        if (ordered) return check.first_damaged;
    }
    std::vector<PlacedEntry> entries;
    entries.reserve(static_cast<std::size_t>(directory.count));
    CentralDirectoryReader reader(fd, directory);
    CentralRecord record;
    for (std::uint64_t index = 0; index < directory.count; ++index) {
        if (!reader.next(record)) return unreadable_directory();
        entries.push_back({record.local_header_offset, record.compressed_size, index});
    }
    std::sort(entries.begin(), entries.end(), [](const PlacedEntry& a, const PlacedEntry& b) {
        return std::tie(a.offset, a.index) < std::tie(b.offset, b.index);
    });
    OverlapCheck check(fd, directory.offset);
    for (const PlacedEntry& entry : entries) TRY(check.take(entry));
    return check.first_damaged;
}
