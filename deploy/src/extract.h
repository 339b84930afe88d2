#pragma once
// Unpacking the release archive into the release directory, with the Unix permissions the
// archive records, so that kestrix-web comes out executable.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Where an entry lands, relative to the destination.
struct EntryPath {
    std::string relative;  // ordinary components joined by "/"; empty for the destination itself
    // Directories the name enters and leaves again through "..": "a" for "a/../x", and of
    // "a/b/../../x" only "a/b", whose creation makes "a" as well. They are created on the way,
    // as resolving the name as written would need them.
    std::vector<std::string> passed_through;
};

// The entry name taken as a relative path. None for a name that holds a NUL byte, begins with
// "/", or climbs above the destination at any point through "..". Empty and "." components are
// dropped and ".." takes back the component before it, so "./bin/x" and "a/../bin/x" both give
// "bin/x".
std::optional<EntryPath> entry_relative_path(std::string_view name);

// The Unix mode of an entry, from the host of its version-made-by field (3 Unix, 0 MS-DOS) and
// its external attributes; none when the attributes are 0 or the host is another one.
std::optional<std::uint32_t> entry_unix_mode(std::uint8_t host, std::uint32_t external_attributes);

// Extracts every entry of the archive open on `archive_fd` into `destination`, in central-
// directory order, and closes the descriptor. Every failure is a fatal stop. A file appears under
// its name only once its data is complete, its CRC-32 verified and its mode set, so a run cut
// short never leaves a truncated file behind.
void unzip(int archive_fd, const std::string& destination);
