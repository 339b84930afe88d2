#pragma once
// The archive file as libzip's data source. It reads with pread through one fixed read-ahead
// buffer: libzip reads each entry's local header and small entries in pieces of a few bytes, and
// its own file source would cost a seek and a read for each. The descriptor itself is used (not a
// duplicate, so close-on-exec stays) and is closed when libzip frees the source.
#include "archive/end_record.h"
#include "util/fd.h"

#include <zip.h>

// The archive as `end` shows it: the file's first `end.kept` bytes, then zeros, as many as the
// stretch in which libzip looks for end records, then `end.end_records`. So libzip finds the one
// end record that `end` was found by, and no other. Nothing, with `error` set, when it fails; the
// descriptor is closed then too.
zip_source_t* archive_source(Fd fd, const ArchiveEnd& end, zip_error_t* error);
