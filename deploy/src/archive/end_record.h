#pragma once
// Which end-of-central-directory record the archive is read by. The file's last 64 KiB may hold
// any number of end signatures (in the archive comment, say), and libzip reads the central
// directory of every one that points at one, each at the cost of the whole directory. Here the
// records are taken from the end of the file backwards, and the first whose directory checks
// out is the archive's (unzip and bsdtar, too, read an archive hidden in the comment when its
// offsets count from the start of the file); libzip is then shown that record alone.
#include "archive/central_directory.h"
#include "util/result.h"

#include <cstdint>
#include <string>

struct ArchiveEnd {
    CentralDirectory directory;  // with the number of records it holds, as read
    // What libzip is shown of the file: its first `kept` bytes (the entries and the directory),
    // then `end_records`, the ZIP64 locator if there is one and the end record, its comment cut.
    std::uint64_t kept = 0;
    std::string end_records;
};

// The first end record, from the end of the file, whose central directory checks out: it lies
// before the record, is made of whole central records to its last byte, as many as the record
// counts (without ZIP64, as many modulo 65,536, as Info-ZIP writes more than the count holds),
// none of them with a size or offset of 0xFFFFFFFF that no ZIP64 field holds. Records that the
// directory (or its ZIP64 record) ends right before are taken first; records with a gap before
// them only when there are none. "Failed to read the archive" with "Not a zip archive" when there
// is no end record, with what is wrong with the directory of the last one when none checks out.
Result<ArchiveEnd> find_archive_end(int fd);
