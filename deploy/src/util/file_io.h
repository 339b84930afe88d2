#pragma once
// Reading and writing whole buffers through descriptors, and replacing a file's contents so that
// no reader ever sees a half-written file.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

// Reads `length` bytes at `offset`, fewer only where the file ends, repeating short and
// interrupted reads; the count read, or -1 with errno set.
std::int64_t read_at(int fd, std::uint64_t offset, void* buffer, std::size_t length);

// Writes all of `data`, repeating partial and interrupted writes; false with errno set on failure.
bool write_all(int fd, std::string_view data);

// Writes `contents` to `temporary` (created with `create_mode` less the umask, never through a
// symbolic link), flushes it to disk and renames it over `target`. With `keep_mode`, an existing
// target's permission bits carry over. Returns 0, or the errno of the step that failed; the
// temporary file is removed then.
int replace_file(const std::string& target, const std::string& temporary, std::string_view contents,
                 mode_t create_mode, bool keep_mode);
