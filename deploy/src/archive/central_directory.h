#pragma once
// The archive's central directory read from its own bytes, record by record, through one buffer:
// however many entries the archive holds, no more than a record's worth of them is in memory.
#include <cstdint>
#include <string_view>
#include <vector>

// Where a central directory lies and how many records it holds (as read, which may be more than
// its end record's 16-bit count says).
struct CentralDirectory {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t count = 0;

    bool operator==(const CentralDirectory&) const = default;
};

// One record as the directory holds it, with its ZIP64 values in place. The views point into the
// reader's buffer and last until its next call.
struct CentralRecord {
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint8_t host = 0;  // upper byte of version-made-by
    std::uint32_t crc = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t size = 0;
    std::uint64_t local_header_offset = 0;
    std::uint32_t external_attributes = 0;
    std::string_view name;   // the raw bytes, NUL bytes included
    std::string_view extra;  // the central extra field
    std::string_view comment;
    // A size or offset stands at 0xFFFFFFFF, which says that a ZIP64 field holds it, and none
    // does.
    bool lacks_zip64_value = false;
};

// Walks a central directory's records front to back through one buffer.
class CentralDirectoryReader {
public:
    CentralDirectoryReader(int fd, const CentralDirectory& directory);

    // The next record; false at the directory's end or at a record that is cut short or
    // malformed.
    bool next(CentralRecord& record);
    // True once every byte of the directory has been taken by whole records.
    bool at_end() const { return left_ == 0 && start_ == end_; }
    // Where the next record starts in the file, and how many bytes of the file were read.
    std::uint64_t position() const { return offset_ - (end_ - start_); }
    std::uint64_t bytes_read() const { return read_; }

private:
    const unsigned char* take(std::size_t length);

    int fd_;
    std::uint64_t offset_, left_;
    std::uint64_t read_ = 0;
    std::vector<unsigned char> buffer_;
    std::size_t start_ = 0, end_ = 0;
};
