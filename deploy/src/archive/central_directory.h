#pragma once
// The archive's central directory read from its own bytes. libzip hides some of what the
// extraction must go by: it shows a NUL byte in a name as a space, puts an Info-ZIP Unicode Path
// field (0x7075) in place of the name, and does not tell where an entry's local header lies. So
// the records are read here as well, from the one directory libzip is shown (end_record.h), and
// walked in step with libzip's entries.
#include "util/result.h"

#include <zip.h>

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

private:
    const unsigned char* take(std::size_t length);

    int fd_;
    std::uint64_t offset_, left_;
    std::vector<unsigned char> buffer_;
    std::size_t start_ = 0, end_ = 0;
};

// Whether libzip read `directory` for `archive`: its entries are the directory's records, one
// for one and in order (sizes, CRC-32, attributes and the name libzip shows). "Failed to read the
// archive" when they are not.
Status check_entries_match(int fd, const CentralDirectory& directory, zip_t* archive);
