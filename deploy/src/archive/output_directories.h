#pragma once
// The directories an extraction writes into, below its destination. Each is opened relative to
// the one above it, one component at a time, with O_NOFOLLOW: nothing is ever reached through a
// symbolic link, whatever the destination held before, so nothing is written outside it. The
// descriptors of the directories in use are kept, a small number of them, so that entries moving
// among a few directories cost no further opens. What is handed out is shared with that cache
// (SharedFd): a holder's descriptor stays open, however many others the cache takes in or lets
// go meanwhile.
#include "util/fd.h"
#include "util/result.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

class OutputDirectories {
public:
    // Nothing is opened yet: the destination is opened (symbolic links followed: the path is the
    // caller's) or created with its missing parents when first needed.
    explicit OutputDirectories(std::string destination);

    // A descriptor (O_PATH) of the directory at `relative`, "" for the destination itself, else
    // components joined by single "/", none of them "." or "..". Missing directories are created
    // on the way, with the permissions the umask leaves of 0777. The descriptor stays open as
    // long as the caller holds it. A failure names the directory at fault: something else in the
    // way ("File exists"), a symbolic link ("'…' is a symbolic link"), a path as long as the
    // system's limit (PATH_MAX), or the system's reason.
    Result<SharedFd> directory(std::string_view relative);

    // Sets the permission bits (set-user-ID, set-group-ID and sticky included) of the directory
    // at `relative`, reached as directory() reaches it. The cache lets the descriptors below it go.
    Status set_mode(std::string_view relative, std::uint32_t mode);

    // Whether the path of `relative` stays below the system's limit on path lengths. Each part
    // is opened relative to its parent, which has no such limit; the limit is kept all the same,
    // so that the tree can be reached by path like any other.
    bool fits(std::string_view relative) const;

    // The path of `relative` as messages and log lines show it: the destination joined with the
    // printable form of `relative`.
    std::string shown(std::string_view relative) const;

private:
    struct Cached {
        SharedFd fd;
        std::uint64_t used = 0;
    };
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>()(text);
        }
    };

    Result<SharedFd> open_destination();
    // Opens (and if need be creates) the component of `relative` that ends at `end`, in the
    // directory open on `parent`.
    Result<SharedFd> open_component(int parent, std::string_view relative, std::size_t start,
                                    std::size_t end);
    SharedFd keep(std::string_view relative, Fd fd);
    void forget_below(std::string_view relative);
    Error failure(std::string_view relative, int error) const;

    std::string destination_;
    SharedFd destination_fd_;
    std::unordered_map<std::string, Cached, TextHash, std::equal_to<>> cache_;
    std::size_t capacity_;
    std::uint64_t clock_ = 0;
};
