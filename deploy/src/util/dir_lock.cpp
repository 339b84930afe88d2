#include "util/dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace {

int flock_retrying(int fd, int operation) {
    int result;
    do result = flock(fd, operation);
    while (result != 0 && errno == EINTR);
    return result;
}

}  // namespace

Fd lock_directory(const std::string& path, const std::function<void()>& on_wait) {
    Fd directory(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory) return {};
    if (flock_retrying(directory.get(), LOCK_EX | LOCK_NB) == 0) return directory;
    if (errno != EWOULDBLOCK) return {};  // ENOLCK, EINVAL, EOPNOTSUPP: no locks here
    on_wait();
    if (flock_retrying(directory.get(), LOCK_EX) != 0) return {};
    return directory;
}
