#include "util/file_io.h"

#include "util/fd.h"
#include "util/path.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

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
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Standard output may be shared with a program that made it non-blocking.
            pollfd wait{fd, POLLOUT, 0};
            poll(&wait, 1, -1);
            continue;
        }
        if (n <= 0) {
            if (n == 0) errno = EIO;  // no progress: give up rather than spin
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string temporary_name(std::string_view prefix) {
    static std::uint64_t seed = [] {
        std::uint64_t value = 0;
        if (getrandom(&value, sizeof value, GRND_NONBLOCK) != sizeof value)
            value = static_cast<std::uint64_t>(getpid()) << 32 ^
                    static_cast<std::uint64_t>(time(nullptr));
        return value;
    }();
    static std::uint64_t counter = 0;
    return fmt::format(".{}{:016x}", prefix, seed ^ (++counter * 0x9E3779B97F4A7C15ull));
}

namespace {

// The system's reason alone: the caller names the file and the step (Error::context).
Error system_error() {
    return Error{std::strerror(errno), {}};
}

}  // namespace

Fd open_without_waiting(const std::string& path, int flags, mode_t create_mode) {
    Fd fd(open(path.c_str(), flags | O_NONBLOCK, create_mode));
    if (!fd) return fd;
    int status = fcntl(fd.get(), F_GETFL);
    if (status < 0 || fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
        int saved = errno;
        fd.reset();
        errno = saved;
    }
    return fd;
}

Result<Fd> open_fd(const std::string& path, int flags, std::string message, mode_t create_mode,
                   FifoOpen fifo) {
    Fd fd = fifo == FifoOpen::never_waits ? open_without_waiting(path, flags, create_mode)
                                          : Fd(open(path.c_str(), flags, create_mode));
    if (fd) return fd;
    int reason = errno;
    Error error = errno_error(std::move(message));
    errno = reason;
    return error;
}

Status write_in_place(const std::string& target, std::string_view contents, mode_t create_mode) {
    Fd fd = open_without_waiting(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, create_mode);
    if (!fd) return system_error();
    struct stat opened;
    if (fstat(fd.get(), &opened) != 0 || !write_all(fd.get(), contents)) return system_error();
    // fsync has nothing to flush on a device or a FIFO, and fails there.
    if (S_ISREG(opened.st_mode) && fsync(fd.get()) != 0) return system_error();
    if (!fd.close()) return system_error();
    return {};
}

Status replace_file(const std::string& target, std::string_view contents, mode_t create_mode,
                    bool keep_mode) {
    // Renaming over a device or a FIFO would put a plain file in its place.
    struct stat old;
    bool exists = stat(target.c_str(), &old) == 0;
    if (exists && !S_ISREG(old.st_mode)) return write_in_place(target, contents, create_mode);

    auto [directory, name] = split_path(target);
    std::string temporary;
    Fd fd;
    for (int attempt = 0; !fd; ++attempt) {
        temporary = join_path(directory, temporary_name(std::string(name) + ".tmp-"));
        fd.reset(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                      create_mode));
        // A directory the user may not write can still hold a file the user may write.
        if (!fd && (errno == EACCES || errno == EPERM))
            return write_in_place(target, contents, create_mode);
        if (!fd && (errno != EEXIST || attempt == 100)) return system_error();
    }
    auto fail = [&] {
        Error error = system_error();
        fd.reset();
        unlink(temporary.c_str());
        return error;
    };
    if (keep_mode && exists && fchmod(fd.get(), old.st_mode & 07777) != 0) return fail();
    if (!write_all(fd.get(), contents) || fsync(fd.get()) != 0) return fail();
    if (!fd.close()) return fail();
    if (rename(temporary.c_str(), target.c_str()) != 0) return fail();
    return {};
}

mode_t current_umask() {
    // Linux shows it in /proc; umask() could only read it by setting it for a moment.
    if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, status))
            found = std::sscanf(line, "Umask: %o", &mask) == 1;
        std::fclose(status);
        if (found) return static_cast<mode_t>(mask);
    }
    mode_t mask = umask(022);
    umask(mask);
    return mask;
}

namespace {

bool is_directory(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The directories of `path` from component `from` on (indexes into `ends`, where each component
// ends), top-down, up to the first that cannot be made.
Status make_components(const std::string& path, mode_t mode, const std::vector<std::size_t>& ends,
                       std::size_t from) {
    for (std::size_t i = from; i < ends.size(); ++i) {
        std::string prefix = path.substr(0, ends[i]);
        if (mkdir(prefix.c_str(), mode) == 0) continue;
        int error = errno;
        if (error == EEXIST && is_directory(prefix)) continue;
        return directory_not_created(prefix, error);
    }
    return {};
}

}  // namespace

Status make_directories(const std::string& path, mode_t mode) {
    if (is_directory(path)) return {};
    std::vector<std::size_t> ends;
    for (std::size_t end = 1; end <= path.size(); ++end) {
        if (end < path.size() && path[end] != '/') continue;
        if (path[end - 1] == '/') continue;  // "//" or a trailing "/"
        ends.push_back(end);
    }
    // Upwards to the deepest ancestor in place: most paths have their parent already, and then
    // one call makes them however deep they lie. Any failure but a missing parent is left to the
    // walk from the top, which names the component at fault.
    std::size_t missing = ends.size();
    while (missing > 0) {
        std::string prefix = path.substr(0, ends[missing - 1]);
        if (mkdir(prefix.c_str(), mode) == 0) break;
        int error = errno;
        if (error == EEXIST && is_directory(prefix)) break;
        if (error != ENOENT) {
            missing = 0;
            break;
        }
        --missing;
    }
    return make_components(path, mode, ends, missing);
}

Error directory_not_created(std::string_view path, int error) {
    return errno_error(fmt::format("Failed to create the directory '{}'", path), error);
}

Error directory_not_created(std::string_view path, std::string cause) {
    return Error{fmt::format("Failed to create the directory '{}'", path), {std::move(cause)}};
}

Error file_not_created(std::string_view path, int error) {
    return errno_error(fmt::format("Failed to create '{}'", path), error);
}
