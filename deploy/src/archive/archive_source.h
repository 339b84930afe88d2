#pragma once
// The archive file as libzip's data source. It reads with pread through one fixed read-ahead
// buffer: libzip reads each entry's local header and small entries in pieces of a few bytes, and
// its own file source would cost a seek and a read for each. The descriptor itself is used (not a
// duplicate, so close-on-exec stays) and is closed when libzip frees the source.
#include <zip.h>

// Takes ownership of `fd`, also when it fails: then the descriptor is closed and nothing is
// returned, with `error` set.
zip_source_t* archive_source(int fd, zip_error_t* error);
