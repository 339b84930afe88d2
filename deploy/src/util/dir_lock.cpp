/*
 * Locks a directory through a descriptor of it, which the caller receives as the owner of the
 * lock. On an error return the local Fd closes the descriptor.
 */
#include "util/dir_lock.h"

#include "util/file_io.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace {

// A signal can interrupt a waiting flock with EINTR; the call is simply made again.
int flock_retrying(int fd, int operation) {
    int result;
    do result = flock(fd, operation);
    while (result != 0 && errno == EINTR);
    return result;
}

}  // namespace

Result<Fd> lock_directory(const std::string& path, const std::function<void()>& on_wait) {
    TRY_ASSIGN(Fd directory,
               open_fd(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, "the directory cannot be opened"));
    // Trying without blocking first tells whether there is a wait to announce.
    if (flock_retrying(directory.get(), LOCK_EX | LOCK_NB) == 0) return directory;
    // ENOLCK, EINVAL, EOPNOTSUPP: its file system keeps no locks
    if (errno != EWOULDBLOCK) return errno_error("the directory cannot be locked");
    on_wait();
    if (flock_retrying(directory.get(), LOCK_EX) != 0)
        return errno_error("the directory cannot be locked");
    return directory;
}
