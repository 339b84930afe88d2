#pragma once
// Which end-of-central-directory record the archive is read by. The file's last 64 KiB may hold
// any number of end signatures (in the archive comment, say), and each names a central directory
// that may or may not check out. The records are taken from the end of the file backwards, and
// the first whose directory checks out is the archive's (unzip and bsdtar, too, read an archive
// hidden in the comment when its offsets count from the start of the file).
#include "archive/central_directory.h"
#include "util/result.h"

#include <cstdint>

struct ArchiveEnd {
    CentralDirectory directory;  // with the number of records it holds, as read
};

// The first end record whose central directory checks out: it lies before the record, is made of
// whole central records to its last byte, as many as the record counts (without ZIP64, as many
// modulo 65,536, as Info-ZIP writes more than the count holds). Records whose comment reaches
// exactly the end of the file are taken first, then the others; within each, those that their
// directory (or its ZIP64 record) ends right before come first, from the end of the file
// backwards. Records that name the same directory start share one walk of it, and the walks
// after the first read no more than the file's size (at least 1 MiB) in all, so that thousands
// of crafted records cost a small multiple of one. A record of a multi-disk archive is never
// taken ("Multi-disk zip archives not supported"). "Failed to read the archive" with "Not a zip
// archive" when there is no end record, else with what is wrong with the first one tried.
Result<ArchiveEnd> find_archive_end(int fd);
