#include "archive/output_directories.h"

#include "archive/entry_name.h"
#include "util/file_io.h"
#include "util/path.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace {

constexpr int directory_flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Enough for the directories of most releases at once, and never much of the process's share of
// descriptors.
std::size_t cache_capacity() {
    rlimit limit{};
    std::size_t share = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur / 8 : 128;
    return std::clamp<std::size_t>(share, 8, 128);
}

}  // namespace

OutputDirectories::OutputDirectories(std::string destination)
    : destination_(std::move(destination)), capacity_(cache_capacity()) {}

std::string OutputDirectories::shown(std::string_view relative) const {
    return join_path(destination_, printable_text(relative));
}

bool OutputDirectories::fits(std::string_view relative) const {
    bool separated = !destination_.empty() && destination_.back() != '/';
    return destination_.size() + separated + relative.size() < PATH_MAX;  // PATH_MAX counts the NUL
}

Error OutputDirectories::failure(std::string_view relative, int error) const {
    return directory_not_created(shown(relative), error);
}

Result<SharedFd> OutputDirectories::open_destination() {
    if (destination_fd_) return destination_fd_;
    Fd opened(open(destination_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!opened && errno == ENOENT) {
        TRY(make_directories(destination_));
        opened = Fd(open(destination_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    if (!opened) return failure("", errno);
    destination_fd_ = SharedFd(std::move(opened));
    return destination_fd_;
}

Result<SharedFd> OutputDirectories::directory(std::string_view relative) {
    TRY_ASSIGN(SharedFd parent, open_destination());
    if (relative.empty()) return parent;
    auto held = [this](std::string_view path) -> SharedFd {
        auto found = cache_.find(path);
        if (found == cache_.end()) return {};
        found->second.used = ++clock_;
        return found->second.fd;
    };
    if (SharedFd fd = held(relative)) return fd;
    // On from the deepest directory above it that is held open, if any. A path past the limit
    // fails on the way down anyway, and is not worth the look-ups.
    std::size_t start = 0;
    if (fits(relative)) {
        for (std::size_t slash = relative.rfind('/'); slash != std::string_view::npos;
             slash = slash == 0 ? std::string_view::npos : relative.rfind('/', slash - 1)) {
            if (SharedFd fd = held(relative.substr(0, slash))) {
                parent = std::move(fd);
                start = slash + 1;
                break;
            }
        }
    }
    while (true) {
        std::size_t end = std::min(relative.find('/', start), relative.size());
        auto opened = open_component(parent.get(), relative, start, end);
        if (!opened) return opened;
        parent = *std::move(opened);
        if (end == relative.size()) return parent;
        start = end + 1;
    }
}

Result<SharedFd> OutputDirectories::open_component(int parent, std::string_view relative,
                                                   std::size_t start, std::size_t end) {
    std::string_view prefix = relative.substr(0, end);
    if (!fits(prefix)) return failure(prefix, ENAMETOOLONG);
    std::string name(relative.substr(start, end - start));
    Fd fd(openat(parent, name.c_str(), directory_flags));
    if (!fd && errno == ENOENT) {
        if (mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST)
            return failure(prefix, errno);
        fd = Fd(openat(parent, name.c_str(), directory_flags));
    }
    if (fd) return keep(prefix, std::move(fd));
    int error = errno;
    // O_NOFOLLOW and O_DIRECTORY refuse a link and anything else that is no directory alike.
    if (error == ENOTDIR || error == ELOOP) {
        struct stat status;
        if (fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(status.st_mode)) {
            return directory_not_created(shown(relative),
                                         fmt::format("'{}' is a symbolic link", shown(prefix)));
        }
        error = EEXIST;  // as mkdir says it
    }
    return failure(prefix, error);
}

// The least recently used descriptor makes room; one that is handed out stays open with its
// holder.
SharedFd OutputDirectories::keep(std::string_view relative, Fd fd) {
    if (cache_.size() >= capacity_) {
        auto oldest = std::min_element(
            cache_.begin(), cache_.end(),
            [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
        cache_.erase(oldest);
    }
    SharedFd shared(std::move(fd));
    cache_.insert_or_assign(std::string(relative), Cached{shared, ++clock_});
    return shared;
}

Status OutputDirectories::set_mode(std::string_view relative, std::uint32_t mode) {
    TRY_ASSIGN(SharedFd directory_fd, directory(relative));
    int fd = directory_fd.get();
    mode_t bits = mode & 07777;
    // fchmod needs a descriptor opened for reading, which the directory's own permissions may
    // refuse its owner; then the O_PATH one is reached through /proc.
    Fd readable(openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    bool set = (readable && fchmod(readable.get(), bits) == 0) ||
               (!readable && errno == EACCES &&
                chmod(fmt::format("/proc/self/fd/{}", fd).c_str(), bits) == 0);
    if (!set)
        return errno_error(fmt::format("Failed to set the permissions of '{}'", shown(relative)));
    forget_below(relative);
    return {};
}

// A descriptor of a directory below one whose permissions changed would reach past what they now
// allow: later entries walk down from the first one still held above, through the new
// permissions, as a path would. So the result does not depend on which descriptors are held.
void OutputDirectories::forget_below(std::string_view relative) {
    std::erase_if(cache_, [relative](const auto& held) {
        std::string_view path = held.first;
        return relative.empty() || (path.size() > relative.size() && path.starts_with(relative) &&
                                    path[relative.size()] == '/');
    });
}
