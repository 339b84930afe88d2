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
constexpr std::uint64_t max32 = 0xFFFFFFFF;
constexpr std::uint16_t descriptor_flag = 0x0008;

// Local headers, in the order of their offsets, through a window that moves forward: the headers
// of small entries come 64 KiB at a time, those of large ones a few KiB at each header.
class LocalHeaders {
public:
    explicit LocalHeaders(int fd) : fd_(fd), buffer_(window_size) {}

    // The fixed part of the header at `offset`, or nullptr when the file ends first or cannot be
    // read.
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

    // `length` bytes at `offset`, from the window when it holds them, else read aside without
    // moving the window; empty when they cannot be read. Valid until the next call.
    std::string_view bytes(std::uint64_t offset, std::size_t length) {
        if (offset >= start_ && offset - start_ + length <= length_)
            return {reinterpret_cast<const char*>(buffer_.data()) + (offset - start_), length};
        spare_.resize(length);
        if (read_at(fd_, offset, spare_.data(), length) != static_cast<std::int64_t>(length))
            return {};
        return spare_;
    }

private:
    int fd_;
    std::vector<unsigned char> buffer_;
    std::uint64_t start_ = 0;
    std::size_t length_ = 0;
    std::string spare_;
};

// Where the central directory places an entry's stored bytes: all the overlap check keeps of an
// entry, for archives listed out of the order of their data.
struct PlacedEntry {
    std::uint64_t offset, compressed_size, index;
    bool lacks_zip64_value;
};

PlacedEntry placed(const CentralRecord& record, std::uint64_t index) {
    return {record.local_header_offset, record.compressed_size, index, record.lacks_zip64_value};
}

// Whether the local header `header`, at `offset`, holds `name`, byte for byte.
bool holds_name(LocalHeaders& headers, std::uint64_t offset, const unsigned char* header,
                std::string_view name) {
    std::size_t length = little_endian(header + 26, 2);
    return length == name.size() &&
           (length == 0 || headers.bytes(offset + local_header_size, length) == name);
}

constexpr std::string_view disagreement_cause =
    "Local header disagrees with the central directory on ";

// What in the local header `header` at `offset` (the fixed part of a header of `record`) differs
// from the central record; nothing when they agree.
std::optional<std::string> disagreement(LocalHeaders& headers, std::uint64_t offset,
                                        const unsigned char* header, const CentralRecord& record) {
    if (little_endian(header + 8, 2) != record.method) return "the compression method";
    bool described_after = little_endian(header + 6, 2) & descriptor_flag;
    std::uint64_t crc = little_endian(header + 14, 4);
    std::uint64_t compressed_size = little_endian(header + 18, 4);
    std::uint64_t size = little_endian(header + 22, 4);
    // The extra field matters only for ZIP64 sizes; reading it leaves the window in place.
    if (compressed_size == max32 || size == max32) {
        std::uint64_t name_length = little_endian(header + 26, 2);
        std::string_view extra =
            headers.bytes(offset + local_header_size + name_length, little_endian(header + 28, 2));
        apply_zip64_values(extra, {&size, &compressed_size});
    }
    // Before a data descriptor a writer may leave any of them out, as zero (or a size at its
    // maximum, when it did not know whether it would need ZIP64).
    auto agrees = [&](std::uint64_t local, std::uint64_t central, bool is_size) {
        return local == central || (described_after && (local == 0 || (is_size && local == max32)));
    };
    if (!agrees(crc, record.crc, false)) return "the CRC-32";
    if (!agrees(compressed_size, record.compressed_size, true)) return "the compressed size";
    if (!agrees(size, record.size, true)) return "the size";
    if (!holds_name(headers, offset, header, record.name)) return "the name";
    return std::nullopt;
}

// A size or offset of 0xFFFFFFFF that no ZIP64 field holds is taken as that value, as unzip and
// libarchive take it (Info-ZIP's zip, bsdtar and CPack write a file of 4 GiB less a byte so), but
// only where the local header agrees: anything else about such an entry refuses the archive.
Error unheld_zip64_value(std::uint64_t index) {
    return archive_failure(fmt::format(
        "Entry {} gives a size or offset of 0xFFFFFFFF without a ZIP64 field for it", index));
}

// Takes the entries in the order of their offsets, so that an entry overlaps one before it
// exactly when it starts before the furthest end so far.
class OverlapCheck {
public:
    OverlapCheck(int fd, std::uint64_t directory_offset)
        : headers_(fd), directory_offset_(directory_offset) {}

    // With `record`, the local header is compared with it too.
    Status take(const PlacedEntry& entry, const CentralRecord* record) {
        std::optional<std::string> damage;
        std::optional<std::uint64_t> end = stored_end(entry, record, damage);
        if (damage && entry.lacks_zip64_value) return unheld_zip64_value(entry.index);
        if (damage) mark_damaged(entry.index, std::move(*damage));
        if (!end) return {};
        if (entry.offset < reached_.end) {
            auto [first, second] = std::minmax(reached_.index, entry.index);
            return archive_failure(fmt::format("Entries {} and {} overlap", first, second));
        }
        if (*end > reached_.end) reached_ = Reach{*end, entry.index};
        return {};
    }

    // The first entry damaged in the directory's order wins, whatever order they are found in.
    void mark_damaged(std::uint64_t index, std::string cause) {
        if (!first_damaged || index < first_damaged->index)
            first_damaged = DamagedEntry{index, std::move(cause)};
    }

    LocalHeaders& headers() { return headers_; }

    std::optional<DamagedEntry> first_damaged;

private:
    struct Reach {
        std::uint64_t end, index;
    };

    // Where the entry's compressed data ends; none, with `damage` set, when its local header is
    // damaged. A header that disagrees with `record` sets `damage` but still places its entry.
    std::optional<std::uint64_t> stored_end(const PlacedEntry& entry, const CentralRecord* record,
                                            std::optional<std::string>& damage) {
        damage = "Damaged local header";
        if (entry.offset >= directory_offset_) return std::nullopt;
        const unsigned char* header = headers_.at(entry.offset);
        if (header == nullptr || little_endian(header, 4) != local_signature) return std::nullopt;
        std::uint64_t name_length = little_endian(header + 26, 2);
        std::uint64_t extra_length = little_endian(header + 28, 2);
        std::uint64_t data = entry.offset + local_header_size + name_length + extra_length;
        if (data > directory_offset_ || entry.compressed_size > directory_offset_ - data)
            return std::nullopt;
        damage.reset();
        if (record != nullptr) {
            if (auto differs = disagreement(headers_, entry.offset, header, *record))
                damage = std::string(disagreement_cause) + *differs;
        }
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

Result<std::optional<DamagedEntry>> check_entry_layout(int fd, const CentralDirectory& directory) {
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
            TRY(check.take(placed(record, index), &record));
        }
        if (ordered) return check.first_damaged;
    }
    // Otherwise the places alone, sorted; then the headers are compared with the records in the
    // directory's order, up to the first entry found damaged: every header before it was read
    // whole already.
    std::vector<PlacedEntry> entries;
    entries.reserve(static_cast<std::size_t>(directory.count));
    CentralDirectoryReader reader(fd, directory);
    CentralRecord record;
    for (std::uint64_t index = 0; index < directory.count; ++index) {
        if (!reader.next(record)) return unreadable_directory();
        entries.push_back(placed(record, index));
    }
    std::sort(entries.begin(), entries.end(), [](const PlacedEntry& a, const PlacedEntry& b) {
        return std::tie(a.offset, a.index) < std::tie(b.offset, b.index);
    });
    OverlapCheck check(fd, directory.offset);
    for (const PlacedEntry& entry : entries) TRY(check.take(entry, nullptr));
    std::vector<PlacedEntry>().swap(entries);
    LocalHeaders& headers = check.headers();
    CentralDirectoryReader again(fd, directory);
    for (std::uint64_t index = 0; index < directory.count; ++index) {
        if (check.first_damaged && check.first_damaged->index <= index) break;
        if (!again.next(record)) return unreadable_directory();
        const unsigned char* header = headers.at(record.local_header_offset);
        auto differs = header == nullptr
                           ? std::optional<std::string>("the name")
                           : disagreement(headers, record.local_header_offset, header, record);
        if (differs && record.lacks_zip64_value) return unheld_zip64_value(index);
        if (differs) check.mark_damaged(index, std::string(disagreement_cause) + *differs);
    }
    return check.first_damaged;
}

Result<StoredData> stored_data(ArchiveFile& file, std::uint64_t index, std::string_view name,
                               const CentralRecord& record) {
    unsigned char header[local_header_size];
    if (file.read(record.local_header_offset, header, sizeof header) !=
            std::int64_t{local_header_size} ||
        little_endian(header, 4) != local_signature)
        return entry_failure(index, name, "Damaged local header");
    return StoredData{record.local_header_offset + local_header_size +
                          little_endian(header + 26, 2) + little_endian(header + 28, 2),
                      record.compressed_size, record.size, record.crc, record.method};
}
