#include "archive/zip_raw_names.h"

#include "util/file_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

constexpr std::uint32_t end_signature = 0x06054b50;
constexpr std::uint32_t zip64_end_signature = 0x06064b50;
constexpr std::uint32_t zip64_locator_signature = 0x07064b50;
constexpr std::uint32_t central_signature = 0x02014b50;
constexpr std::size_t end_record_size = 22;
constexpr std::size_t locator_size = 20;
constexpr std::size_t zip64_end_size = 56;
constexpr std::size_t central_record_size = 46;

std::uint64_t le(const unsigned char* bytes, int count) {
    std::uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i) value = value << 8 | bytes[i];
    return value;
}

// Exactly `length` bytes at `offset`.
bool read_exactly(int fd, std::uint64_t offset, void* buffer, std::size_t length) {
    return read_at(fd, offset, buffer, length) == static_cast<std::int64_t>(length);
}

// Reads a byte range front to back through a fixed buffer.
class RangeReader {
public:
    RangeReader(int fd, std::uint64_t offset, std::uint64_t size)
        : fd_(fd), offset_(offset), left_(size), buffer_(64 * 1024) {}

    // The next `length` bytes (at most the buffer's size), or nullptr past the range's end.
    const unsigned char* take(std::size_t length) {
        if (length > buffer_.size()) return nullptr;
        if (end_ - start_ < length) {
            std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
            std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size() - end_, left_));
            if (!read_exactly(fd_, offset_, buffer_.data() + end_, want)) return nullptr;
            offset_ += want;
            left_ -= want;
            end_ += want;
            if (end_ < length) return nullptr;
        }
        const unsigned char* bytes = buffer_.data() + start_;
        start_ += length;
        return bytes;
    }

    bool skip(std::uint64_t length) {
        while (length > 0) {
            std::size_t step =
                static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer_.size()));
            if (take(step) == nullptr) return false;
            length -= step;
        }
        return true;
    }

private:
    int fd_;
    std::uint64_t offset_, left_;
    std::vector<unsigned char> buffer_;
    std::size_t start_ = 0, end_ = 0;
};

struct Directory {
    std::uint64_t count, size, offset;
};

// The central directory an end record at `position` describes, through its ZIP64 record when it
// has one.
std::optional<Directory> directory_of(int fd, const unsigned char* end, std::uint64_t position) {
    // Without a ZIP64 locator the values stand as they are, even at their maximum: an archive of
    // exactly 65,535 entries need not have one, and libzip reads it so.
    Directory directory{le(end + 10, 2), le(end + 12, 4), le(end + 16, 4)};
    if (position < locator_size) return directory;
    unsigned char locator[locator_size];
    if (!read_exactly(fd, position - locator_size, locator, sizeof locator) ||
        le(locator, 4) != zip64_locator_signature)
        return directory;
    unsigned char record[zip64_end_size];
    if (!read_exactly(fd, le(locator + 8, 8), record, sizeof record) ||
        le(record, 4) != zip64_end_signature)
        return std::nullopt;
    return Directory{le(record + 32, 8), le(record + 40, 8), le(record + 48, 8)};
}

std::optional<std::vector<std::uint64_t>> scan(int fd, const Directory& directory) {
    RangeReader reader(fd, directory.offset, directory.size);
    std::vector<std::uint64_t> with_nul;
    for (std::uint64_t index = 0; index < directory.count; ++index) {
        const unsigned char* record = reader.take(central_record_size);
        if (record == nullptr || le(record, 4) != central_signature) return std::nullopt;
        std::size_t name_length = le(record + 28, 2);
        std::uint64_t rest = le(record + 30, 2) + le(record + 32, 2);  // extra field, comment
        const unsigned char* name = reader.take(name_length);
        if (name == nullptr || !reader.skip(rest)) return std::nullopt;
        if (std::memchr(name, 0, name_length) != nullptr) with_nul.push_back(index);
    }
    return with_nul;
}

}  // namespace

std::optional<std::vector<std::uint64_t>> entries_with_nul_in_name(int fd,
                                                                   std::uint64_t entry_count) {
    struct stat status;
    if (fstat(fd, &status) != 0 || status.st_size < static_cast<off_t>(end_record_size))
        return std::nullopt;
    std::uint64_t size = static_cast<std::uint64_t>(status.st_size);
    std::size_t tail_size =
        static_cast<std::size_t>(std::min<std::uint64_t>(size, 0xFFFF + end_record_size));
    std::vector<unsigned char> tail(tail_size);
    std::uint64_t tail_offset = size - tail_size;
    if (!read_exactly(fd, tail_offset, tail.data(), tail.size())) return std::nullopt;

    // The last end record first; an earlier one only when a later one does not lead anywhere
    // (its signature may be part of an archive comment).
    for (std::size_t at = tail_size - end_record_size + 1; at-- > 0;) {
        if (le(tail.data() + at, 4) != end_signature) continue;
        auto directory = directory_of(fd, tail.data() + at, tail_offset + at);
        if (!directory || directory->count != entry_count) continue;
        if (auto found = scan(fd, *directory)) return found;
    }
    return std::nullopt;
}
