#pragma once
// Where each entry's stored bytes lie: from its local header through its compressed data. The
// local header's own name and extra lengths say where the data starts. Checked once, before
// anything is extracted: entries that share bytes would make a few kilobytes of archive write
// any amount of data (the same data under many names, or one entry listed many times).
#include "archive/central_directory.h"
#include "util/result.h"

#include <cstdint>
#include <optional>

// "Failed to read the archive" with "Entries A and B overlap" when the stored bytes of two
// entries overlap, whatever their names. Otherwise the index of the first entry, in
// central-directory order, whose local header is damaged (missing, without its signature, or
// with data that would run into the central directory), if any: that entry fails when it is
// reached, and takes no part in the overlap check. Archives listed in the order of their data
// cost no memory for each entry; others are sorted first.
Result<std::optional<std::uint64_t>> check_entry_layout(int fd, const CentralDirectory& directory);
