#include "archive/extract_output.h"

#include "run/failure.h"
#include "util/file_io.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

bool is_directory(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

[[noreturn]] void stop_creating_directory(const std::string& path, int error) {
    fatal_stop(fmt::format("Failed to create the directory '{}'", path), std::strerror(error));
}

// The directories of `path` from component `from` on (indexes into `ends`, where each component
// ends), top-down, stopping the run at the first that cannot be made.
void make_components(const std::string& path, const std::vector<std::size_t>& ends,
                     std::size_t from) {
    for (std::size_t i = from; i < ends.size(); ++i) {
        std::string prefix = path.substr(0, ends[i]);
        if (mkdir(prefix.c_str(), 0777) == 0) continue;
        int error = errno;
        if (error == EEXIST && is_directory(prefix)) continue;
        stop_creating_directory(prefix, error);
    }
}

}  // namespace

void create_directories(const std::string& path) {
    if (is_directory(path)) return;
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
        if (mkdir(prefix.c_str(), 0777) == 0) break;
        int error = errno;
        if (error == EEXIST && is_directory(prefix)) break;
        if (error != ENOENT) {
            missing = 0;
            break;
        }
        --missing;
    }
    make_components(path, ends, missing);
}

void DirectoryMaker::ensure(const std::string& path) {
    if (known_.contains(path)) return;
    create_directories(path);
    known_.insert(path);
}

OpenDirectory::~OpenDirectory() {
    if (fd_ >= 0) close(fd_);
}

int OpenDirectory::descriptor(const std::string& path) {
    if (fd_ >= 0 && path == path_) return fd_;
    if (fd_ >= 0) close(fd_);
    fd_ = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    path_ = fd_ >= 0 ? path : std::string();
    return fd_;
}

void set_directory_mode(const std::string& path, std::uint32_t mode) {
    if (chmod(path.c_str(), mode & 07777) != 0)
        fatal_stop(fmt::format("Failed to set the permissions of '{}'", path),
                   std::strerror(errno));
}

StagedFile::StagedFile(int directory_fd, std::string final_path, std::string final_name,
                       std::optional<std::uint32_t> mode, mode_t umask)
    : directory_fd_(directory_fd),
      final_path_(std::move(final_path)),
      final_name_(std::move(final_name)),
      mode_(mode) {
    mode_t creation_mode = mode ? (*mode & 0777) : 0666;
    // Set-user-ID and the like, or bits the umask takes away, need a chmod of their own.
    mode_needs_setting_ = mode && (*mode & 07777) != (creation_mode & ~umask);
    // A file without a name, where the file system has them: the kernel frees its data when a
    // run is killed before commit(), where a named temporary file would stay behind for good.
    fd_ = openat(directory_fd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, creation_mode);
    if (fd_ >= 0) return;
    link_temporary([&](const char* name) {
        fd_ = openat(directory_fd_, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, creation_mode);
        return fd_ >= 0;
    });
}

StagedFile::~StagedFile() {
    if (fd_ >= 0) close(fd_);
    if (named_) unlinkat(directory_fd_, temporary_name_.c_str(), 0);
}

void StagedFile::link_temporary(const std::function<bool(const char* name)>& create) {
    for (int attempt = 0;; ++attempt) {
        temporary_name_ = temporary_name("kestrix-extract-");
        if (create(temporary_name_.c_str())) {
            named_ = true;
            return;
        }
        if (errno != EEXIST || attempt == 100)
            abandon_with_errno(fmt::format("Failed to create '{}'", final_path_));
    }
}

void StagedFile::write(const char* data, std::size_t length) {
    if (!write_all(fd_, std::string_view(data, length)))
        abandon_with_errno(fmt::format("Failed to write '{}'", final_path_));
}

void StagedFile::commit() {
    if (mode_needs_setting_ && fchmod(fd_, *mode_ & 07777) != 0)
        abandon_with_errno(fmt::format("Failed to set the permissions of '{}'", final_path_));
    // Programs reach the disk before their name does: after a power cut the next run finds the
    // service either whole or missing, never empty. Other files are not worth a sync each.
    if (mode_ && (*mode_ & 0111) && fsync(fd_) != 0)
        abandon_with_errno(fmt::format("Failed to write '{}'", final_path_));
    if (!named_) {
        // Linking through /proc needs no privilege, unlike AT_EMPTY_PATH. A free final name takes
        // the file at once; linkat cannot replace one that is taken, so then the file gets a
        // temporary name to rename from.
        std::string self = fmt::format("/proc/self/fd/{}", fd_);
        auto link_as = [&](const char* name) {
            return linkat(AT_FDCWD, self.c_str(), directory_fd_, name, AT_SYMLINK_FOLLOW) == 0;
        };
        if (link_as(final_name_.c_str())) {
            close_committed();
            return;
        }
        if (errno != EEXIST) abandon_with_errno(fmt::format("Failed to create '{}'", final_path_));
        link_temporary(link_as);
    }
    int closing = fd_;
    fd_ = -1;
    if (close(closing) != 0) abandon_with_errno(fmt::format("Failed to write '{}'", final_path_));
    if (renameat(directory_fd_, temporary_name_.c_str(), directory_fd_, final_name_.c_str()) != 0)
        abandon_with_errno(fmt::format("Failed to create '{}'", final_path_));
    named_ = false;
}

// The data is in place under its final name: a failing close still means it may not be whole.
void StagedFile::close_committed() {
    int closing = fd_;
    fd_ = -1;
    if (close(closing) != 0) {
        std::string error = std::strerror(errno);
        unlinkat(directory_fd_, final_name_.c_str(), 0);
        fatal_stop(fmt::format("Failed to write '{}'", final_path_), error);
    }
}

void StagedFile::abandon(std::string_view message, std::string_view error) {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (named_) unlinkat(directory_fd_, temporary_name_.c_str(), 0);
    named_ = false;
    fatal_stop(message, error);
}

void StagedFile::abandon_with_errno(std::string_view message) {
    std::string error = std::strerror(errno);
    abandon(message, error);
}
