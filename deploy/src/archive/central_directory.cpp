/*
 * Reads a ZIP central directory in order through a buffer that is refilled as records use it up.
 * Each record takes two steps: the 46 fixed bytes, then the name, extra field and comment whose
 * lengths those bytes give. ZIP64 values go in last, once the extra field is at hand.
 */
#include "archive/central_directory.h"

#include "archive/zip_format.h"
#include "util/file_io.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::uint32_t central_signature = 0x02014b50;
constexpr std::size_t central_record_size = 46;

// Room for many records at a time; one of up to 196 KiB (a name, an extra field and a comment of
// 65535 bytes each) makes room for itself.
constexpr std::size_t reader_buffer_size = 64 * 1024;

}  // namespace

CentralDirectoryReader::CentralDirectoryReader(int fd, const CentralDirectory& directory)
    : fd_(fd), offset_(directory.offset), left_(directory.size), buffer_(reader_buffer_size) {}

// Returns the next `length` bytes in one piece, or null when the directory has fewer left or a
// read falls short. The next call may move or reallocate them.
const unsigned char* CentralDirectoryReader::take(std::size_t length) {
    if (end_ - start_ < length) {
        if (length > buffer_.size()) buffer_.resize(length);
        std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
        // With 10 unread bytes kept in a 65536-byte buffer, this asks for 65526, or `left_` if
        // less, so nothing past the directory is read.
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size() - end_, left_));
        if (read_at(fd_, offset_, buffer_.data() + end_, want) != static_cast<std::int64_t>(want))
            return nullptr;
        offset_ += want;
        left_ -= want;
        read_ += want;
        end_ += want;
        if (end_ < length) return nullptr;
    }
    const unsigned char* bytes = buffer_.data() + start_;
    start_ += length;
    return bytes;
}

bool CentralDirectoryReader::next(CentralRecord& record) {
    const unsigned char* fixed = take(central_record_size);
    if (fixed == nullptr || little_endian(fixed, 4) != central_signature) return false;
    record.host = fixed[5];
    record.flags = static_cast<std::uint16_t>(little_endian(fixed + 8, 2));
    record.method = static_cast<std::uint16_t>(little_endian(fixed + 10, 2));
    record.crc = static_cast<std::uint32_t>(little_endian(fixed + 16, 4));
    record.compressed_size = little_endian(fixed + 20, 4);
    record.size = little_endian(fixed + 24, 4);
    record.external_attributes = static_cast<std::uint32_t>(little_endian(fixed + 38, 4));
    record.local_header_offset = little_endian(fixed + 42, 4);
    std::size_t name_length = little_endian(fixed + 28, 2);
    std::size_t extra_length = little_endian(fixed + 30, 2);
    std::size_t comment_length = little_endian(fixed + 32, 2);
    // The fixed part goes with this take; what it said is copied already.
    const unsigned char* rest = take(name_length + extra_length + comment_length);
    if (rest == nullptr) return false;
    // All three views come from one take, as another could shift the buffer under the earlier
    // ones.
    record.name = std::string_view(reinterpret_cast<const char*>(rest), name_length);
    record.extra =
        std::string_view(reinterpret_cast<const char*>(rest) + name_length, extra_length);
    record.comment = std::string_view(
        reinterpret_cast<const char*>(rest) + name_length + extra_length, comment_length);
    // The order matters: a ZIP64 field holds just the values that stand at 0xFFFFFFFF, in this
    // sequence. A missing one marks the record but does not end the walk.
    record.lacks_zip64_value = !apply_zip64_values(
        record.extra, {&record.size, &record.compressed_size, &record.local_header_offset});
    return true;
}
