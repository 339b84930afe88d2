#pragma once
// Unpacking the release archive into the release directory, with the Unix permissions the
// archive records, so that kestrix-web comes out executable.
#include "util/fd.h"
#include "util/result.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A directory an entry name enters and leaves again through "..": the first `kept` bytes of the
// one before it (of "" for the first), then `added`. Told apart this way, the directories of a
// 64 KiB name take no more room than the name, however often it climbs.
struct Climb {
    std::size_t kept = 0;
    std::string added;

    bool operator==(const Climb&) const = default;
};

// Where an entry lands, relative to the destination.
struct EntryPath {
    std::string relative;  // ordinary components joined by "/"; empty for the destination itself
    // The deepest directory of each climb through "..": "a" for "a/../x", "a/b" for
    // "a/b/../../x". They (and so those above them) are created on the way, as resolving the name
    // as written would need them.
    std::vector<Climb> passed_through;
};

// The directories of `path.passed_through`, in order, as paths relative to the destination.
void for_each_passed_through(const EntryPath& path,
                             const std::function<void(const std::string&)>& visit);

// The entry name taken as a relative path. None for a name that holds a NUL byte, begins with
// "/", or climbs above the destination at any point through "..". Empty and "." components are
// dropped and ".." takes back the component before it, so "./bin/x" and "a/../bin/x" both give
// "bin/x".
std::optional<EntryPath> entry_relative_path(std::string_view name);

// The Unix mode of an entry, from the host of its version-made-by field (3 Unix, 0 MS-DOS) and
// its external attributes; none when the attributes are 0 or the host is another one.
std::optional<std::uint32_t> entry_unix_mode(std::uint8_t host, std::uint32_t external_attributes);

// Extracts every entry of the archive open on `archive` into `destination`, a release directory
// of the program directory, in central-directory order, and closes the descriptor. The first
// failure ends the extraction: what was extracted before it stays, all but the service executable
// (the entry whose relative path is "kestrix-web", or a directory entry of that name), which gets
// its place only after every other entry is in place, so that a release is whole or has no
// kestrix-web. A file appears under its name only once its data is complete, of its declared
// size, its CRC-32 verified and its mode set, so neither a failure nor a run cut short leaves a
// truncated file behind; hidden staging files that killed runs left in any release directory are
// removed first. Nothing is written through a symbolic link: one on the way fails the entry. A
// symbolic-link entry becomes a regular file holding its target, with the permissions of an entry
// without a mode. Names are shown in their printable form. The archive is read as a stream: the
// central directory record by record, each entry's local header and data once; nothing is kept
// for each entry but, for an archive listed out of the order of its data, where its data lies. A
// failure is "Failed to read the archive" with what is wrong with the archive as a whole (not a
// ZIP archive, a multi-disk one, a directory that does not check out, entries that overlap:
// nothing is written then), "Failed to extract entry INDEX 'NAME'" with what is wrong with that
// entry (encrypted, another compression method, a damaged local header, one that disagrees with
// the central directory, data that is damaged, fails its CRC-32 or is of another size than
// declared), or a failure to create, write or set the permissions of a path below
// `destination`, with the system's reason.
Status unzip(Fd archive, const std::string& destination);
