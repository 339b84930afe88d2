#pragma once
// Reading and writing whole buffers through descriptors, and replacing a file's contents so that
// no reader ever sees a half-written file.
#include "util/fd.h"
#include "util/result.h"

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

// Reads `length` bytes at `offset`, fewer only where the file ends, repeating short and
// interrupted reads; the count read, or -1 with errno set.
std::int64_t read_at(int fd, std::uint64_t offset, void* buffer, std::size_t length);

// Writes all of `data`, repeating partial and interrupted writes and waiting while a non-blocking
// descriptor is full; false with errno set on failure.
bool write_all(int fd, std::string_view data);

// A hidden name for a file on its way to another name: "." `prefix` and a random part that
// differs from run to run and from call to call.
std::string temporary_name(std::string_view prefix);

// Opens `path` with `flags` and O_NONBLOCK, so that the open never waits for the other end of a
// FIFO (for writing, a FIFO nobody reads is the error ENXIO), then clears O_NONBLOCK: reads and
// writes through the descriptor wait as usual. An invalid Fd, with errno set, on failure.
Fd open_without_waiting(const std::string& path, int flags, mode_t create_mode = 0);

// Whether an open may wait for a FIFO's other end; never_waits opens as open_without_waiting.
enum class FifoOpen { waits, never_waits };

// Opens `path` with `flags`, a file it creates getting `create_mode` less the umask: the owned
// descriptor, or the error `message` with the system's reason as its cause (errno still tells
// that reason).
Result<Fd> open_fd(const std::string& path, int flags, std::string message, mode_t create_mode = 0,
                   FifoOpen fifo = FifoOpen::waits);

// Writes `contents` to a new hidden file beside `target` (created with `create_mode` less the
// umask, never through a symbolic link), flushes it to disk and renames it over `target`. With
// `keep_mode`, an existing target's permission bits carry over. Only a regular file is replaced
// so: a target that is something else (a device, a FIFO; `target` is followed through symbolic
// links), or one whose directory refuses the new file (EACCES, EPERM), is written where it is
// instead, as write_in_place does. A failure names no path: its message is the system's reason of
// the step that failed, for the caller to wrap (Error::context), and the temporary file is removed.
Status replace_file(const std::string& target, std::string_view contents, mode_t create_mode,
                    bool keep_mode);

// Opens `target` for writing (created with `create_mode` less the umask when missing, without
// waiting for a FIFO's reader), replaces its whole content with `contents` in one write, flushes a
// regular file to disk and closes it. A reader may see the file empty or in part meanwhile.
Status write_in_place(const std::string& target, std::string_view contents, mode_t create_mode);

// Creates `path` and its missing parents as directories with `mode` less the umask. Existing
// directories (or symbolic links to them) are fine; anything else in the way fails with
// "Failed to create the directory '…'" and the system's reason, naming the component at fault.
Status make_directories(const std::string& path, mode_t mode = 0777);

// "Failed to create the directory 'PATH'", with the system's reason for the errno value `error`,
// or another cause, as its cause.
Error directory_not_created(std::string_view path, int error);
Error directory_not_created(std::string_view path, std::string cause);
// "Failed to create 'PATH'", with the system's reason for the errno value `error` as its cause.
Error file_not_created(std::string_view path, int error);

// The process's file-creation mask, read without changing it.
mode_t current_umask();
