#pragma once
// Where each entry's stored bytes lie: from its local header through its compressed data. The
// local header's own name and extra lengths say where the data starts. Checked once, before
// anything is extracted: entries that share bytes would make a few kilobytes of archive write
// any amount of data (the same data under many names, or one entry listed many times). The same
// pass compares each local header with the entry's central record: a reader that goes by the
// local headers must not see other files than this extraction writes.
#include "archive/central_directory.h"
#include "archive/entry_data.h"
#include "util/result.h"

#include <cstdint>
#include <optional>
#include <string>

// An entry that fails when it is reached, and why.
struct DamagedEntry {
    std::uint64_t index = 0;
    std::string cause;

    bool operator==(const DamagedEntry&) const = default;
};

// "Failed to read the archive" with "Entries A and B overlap" when the stored bytes of two
// entries overlap, whatever their names. Otherwise the first entry, in central-directory order,
// whose local header is damaged (missing, without its signature, or with data that would run
// into the central directory: "Damaged local header"; such an entry takes no part in the overlap
// check), or disagrees with the central directory, if any. A local header disagrees when its
// compression method differs, or, unless its flag bit 3 puts the values in a data descriptor
// after the data, when its CRC-32, compressed size or size differs (ZIP64 values included); with
// bit 3, each of them may be zero (the sizes also 0xFFFFFFFF) or must be the central one. Its name
// must be the central one byte for byte: "Local header disagrees with the central directory on
// the name".
// An entry with a size or offset of 0xFFFFFFFF that no ZIP64 field holds (taken as that value)
// whose local header is damaged or disagrees refuses the archive as a whole: "Entry INDEX gives a
// size or offset of 0xFFFFFFFF without a ZIP64 field for it".
// Archives listed in the order of their data cost no memory for each entry; for others the
// places of the entries' stored bytes are sorted first, 32 bytes an entry.
Result<std::optional<DamagedEntry>> check_entry_layout(int fd, const CentralDirectory& directory);

// Where the data of `record`, entry `index` called `name`, starts and what it holds, from its
// local header: "Damaged local header" when that cannot be read (the file changed since the
// check above).
Result<StoredData> stored_data(ArchiveFile& file, std::uint64_t index, std::string_view name,
                               const CentralRecord& record);
