#pragma once
// libzip hands out an entry name with each NUL byte replaced by a space, so a name that must be
// refused for holding NUL would pass as another one. The raw names are read here, straight from
// the archive's central directory, to find those entries.
#include <cstdint>
#include <optional>
#include <vector>

// The indices, in central-directory order, of the entries whose raw name holds a NUL byte.
// Nothing when no end record leads to a central directory of exactly `entry_count` well-formed
// records, that is when the archive does not read the way libzip read it.
std::optional<std::vector<std::uint64_t>> entries_with_nul_in_name(int fd,
                                                                   std::uint64_t entry_count);
