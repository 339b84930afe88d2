#include "util/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

std::int64_t read_at(int fd, std::uint64_t offset, void* buffer, std::size_t length) {
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < length) {
        ssize_t n = pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<std::int64_t>(done);
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;  // no progress: give up rather than spin
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

int replace_file(const std::string& target, const std::string& temporary, std::string_view contents,
                 mode_t create_mode, bool keep_mode) {
    int fd =
        open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, create_mode);
    if (fd < 0) return errno;
    auto fail = [&](int error) {
        if (fd >= 0) close(fd);
        unlink(temporary.c_str());
        return error;
    };
    struct stat old;
    if (keep_mode && stat(target.c_str(), &old) == 0 && fchmod(fd, old.st_mode & 07777) != 0)
        return fail(errno);
    if (!write_all(fd, contents) || fsync(fd) != 0) return fail(errno);
    int closing = fd;
    fd = -1;
    if (close(closing) != 0) return fail(errno);
    if (rename(temporary.c_str(), target.c_str()) != 0) return fail(errno);
    return 0;
}
