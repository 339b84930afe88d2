#include "archive/central_directory.h"

#include "archive/entry_data.h"
#include "archive/zip_format.h"
#include "util/file_io.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace {

constexpr std::uint32_t end_signature = 0x06054b50;
constexpr std::uint32_t zip64_end_signature = 0x06064b50;
constexpr std::uint32_t zip64_locator_signature = 0x07064b50;
constexpr std::uint32_t central_signature = 0x02014b50;
constexpr std::size_t end_record_size = 22;
constexpr std::size_t locator_size = 20;
constexpr std::size_t zip64_end_size = 56;
constexpr std::size_t central_record_size = 46;
constexpr std::uint16_t unicode_path_field = 0x7075;

// Room for many records at a time; one of up to 196 KiB (a name, an extra field and a comment of
// 65535 bytes each) makes room for itself.
constexpr std::size_t reader_buffer_size = 64 * 1024;

// The directory an end record at `position` describes, through its ZIP64 record when a locator
// precedes it, and whether it is a ZIP64 one.
std::optional<std::pair<CentralDirectory, bool>> directory_of(int fd, const unsigned char* end,
                                                              std::uint64_t position) {
    // Without a locator the values stand as they are, even at their maximum: an archive of
    // exactly 65,535 entries need not have one, and libzip reads it so.
    CentralDirectory directory{little_endian(end + 16, 4), little_endian(end + 12, 4),
                               little_endian(end + 10, 2)};
    bool zip64 = false;
    unsigned char locator[locator_size];
    if (position >= locator_size &&
        read_at(fd, position - locator_size, locator, sizeof locator) ==
            std::int64_t{locator_size} &&
        little_endian(locator, 4) == zip64_locator_signature) {
        unsigned char record[zip64_end_size];
        if (read_at(fd, little_endian(locator + 8, 8), record, sizeof record) !=
                std::int64_t{zip64_end_size} ||
            little_endian(record, 4) != zip64_end_signature)
            return std::nullopt;
        directory = {little_endian(record + 48, 8), little_endian(record + 40, 8),
                     little_endian(record + 32, 8)};
        zip64 = true;
    }
    if (directory.offset > position || directory.size > position - directory.offset)
        return std::nullopt;
    return std::pair{directory, zip64};
}

// libzip's entry `index` as the record describes it. The name is compared as libzip shows it,
// NUL bytes as spaces, unless a Unicode Path field may have taken its place there.
bool same_entry(zip_t* archive, zip_uint64_t index, const CentralRecord& record) {
    zip_stat_t stat;
    zip_uint8_t host = 0;
    zip_uint32_t attributes = 0;
    if (zip_stat_index(archive, index, ZIP_FL_ENC_RAW, &stat) != 0 ||
        zip_file_get_external_attributes(archive, index, 0, &host, &attributes) != 0)
        return false;
    if (stat.size != record.size || stat.comp_size != record.compressed_size ||
        stat.crc != record.crc || host != record.host || attributes != record.external_attributes)
        return false;
    if (find_extra_field(record.extra, unicode_path_field)) return true;
    std::string_view shown = stat.name;
    return shown.size() == record.name.size() &&
           std::equal(shown.begin(), shown.end(), record.name.begin(),
                      [](char a, char b) { return a == (b == '\0' ? ' ' : b); });
}

// Whether `directory` holds libzip's `count` entries, in libzip's order and nothing else. Without
// ZIP64, libzip reads the directory to its end, past the 16-bit count, as Info-ZIP writes more
// entries than the count can hold.
bool holds_entries(int fd, const CentralDirectory& directory, bool zip64, zip_t* archive,
                   std::uint64_t count) {
    bool count_fits = zip64 ? count == directory.count
                            : count >= directory.count && (count - directory.count) % 0x10000 == 0;
    if (!count_fits) return false;
    CentralDirectoryReader reader(fd, directory);
    CentralRecord record;
    for (std::uint64_t index = 0; index < count; ++index)
        if (!reader.next(record) || !same_entry(archive, index, record)) return false;
    return reader.at_end();
}

}  // namespace

CentralDirectoryReader::CentralDirectoryReader(int fd, const CentralDirectory& directory)
    : fd_(fd), offset_(directory.offset), left_(directory.size), buffer_(reader_buffer_size) {}

const unsigned char* CentralDirectoryReader::take(std::size_t length) {
    if (end_ - start_ < length) {
        if (length > buffer_.size()) buffer_.resize(length);
        std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size() - end_, left_));
        if (read_at(fd_, offset_, buffer_.data() + end_, want) != static_cast<std::int64_t>(want))
            return nullptr;
        offset_ += want;
        left_ -= want;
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
    record.name = std::string_view(reinterpret_cast<const char*>(rest), name_length);
    record.extra =
        std::string_view(reinterpret_cast<const char*>(rest) + name_length, extra_length);
    apply_zip64_values(record.extra,
                       {&record.size, &record.compressed_size, &record.local_header_offset});
    return true;
}

Result<CentralDirectory> find_central_directory(int fd, zip_t* archive) {
    struct stat status;
    if (fstat(fd, &status) != 0) return archive_failure(std::strerror(errno));
    auto size = static_cast<std::uint64_t>(status.st_size);
    // libzip looks for end records in the same stretch: the longest comment, the record and a
    // ZIP64 locator before it.
    auto tail_size =
        static_cast<std::size_t>(std::min<std::uint64_t>(size, 0xFFFF + end_record_size + 20));
    std::vector<unsigned char> tail(tail_size);
    std::uint64_t tail_offset = size - tail_size;
    if (read_at(fd, tail_offset, tail.data(), tail.size()) != static_cast<std::int64_t>(tail_size))
        return archive_failure(std::strerror(errno));

    auto count = static_cast<std::uint64_t>(zip_get_num_entries(archive, 0));
    std::optional<CentralDirectory> found;
    for (std::size_t at = 0; at + end_record_size <= tail_size; ++at) {
        if (little_endian(tail.data() + at, 4) != end_signature) continue;
        auto described = directory_of(fd, tail.data() + at, tail_offset + at);
        if (!described) continue;
        auto [directory, zip64] = *described;
        if (!holds_entries(fd, directory, zip64, archive, count)) continue;
        directory.count = count;
        // Two places with the same entries: which of them libzip took cannot be told.
        if (found && *found != directory && count > 0)
            return archive_failure("More than one central directory fits the archive's entries");
        found = directory;
    }
    if (!found) return archive_failure("Zip archive inconsistent");  // libzip's words for it
    return *found;
}
