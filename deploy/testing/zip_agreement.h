#pragma once
// The installer's reader of ZIP archives held against libzip, an independent one: both open the
// same file, and they must agree on the entries (names, sizes, data) and on what they refuse, the
// archive or an entry, unless the difference is one the installer makes on purpose. Used by the
// property test and the fuzz target; not part of kestrix_testing, so that the tools the
// self-contained build makes need no libzip.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What one reader made of an archive: refused as a whole, or its entries in order, each with its
// data or refused, up to the first the installer refuses (an extraction goes no further).
struct ReadEntry {
    std::string name;  // the raw bytes, a NUL shown as a space (as libzip shows it)
    std::uint64_t size = 0;
    std::optional<std::string> data;  // none when the entry was refused
    std::string refusal;
    // Refused as damaged, and other decoders find no end of its stream in its stored bytes.
    bool stream_unended = false;

    bool operator==(const ReadEntry&) const = default;
};

struct ReadArchive {
    std::optional<std::string> refusal;
    std::vector<ReadEntry> entries;
    // What the installer's look at every local header found wrong with the first damaged one,
    // reached or not.
    std::string damaged_header;
};

ReadArchive read_with_installer(const std::string& path);
// Reads as many entries as `limit`, the installer's count when it read the archive.
ReadArchive read_with_libzip(const std::string& path, std::size_t limit);

// How the two readers differ on the archive at `path`, in words; none when they agree or differ
// only as the installer means to (deliberate_differences lists those, each with its reason).
std::optional<std::string> reader_disagreement(const std::string& path);

// The differences the installer makes on purpose: a title and its reason, one a line.
const std::vector<std::string>& deliberate_differences();
