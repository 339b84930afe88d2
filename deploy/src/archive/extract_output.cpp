#include "archive/extract_output.h"

#include "settings/config.h"
#include "util/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace {

constexpr std::string_view staging_prefix = "kestrix-extract-";

bool is_staging_name(std::string_view name) {
    constexpr std::size_t digits = 16;
    return name.size() == 1 + staging_prefix.size() + digits && name.starts_with('.') &&
           name.substr(1).starts_with(staging_prefix) &&
           name.find_first_not_of("0123456789abcdef", 1 + staging_prefix.size()) ==
               std::string_view::npos;
}

constexpr int walk_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Extraction stages no deeper: its paths stay below PATH_MAX, and each level takes two bytes.
constexpr std::size_t deepest_staging = PATH_MAX / 2;

// The mount that the directory open on `fd` lies on: its device and, where the kernel tells it,
// the mount's id, which tells bind mounts of one file system apart.
struct Mount {
    dev_t device = 0;
    std::uint64_t id = 0;

    bool operator==(const Mount&) const = default;
};

std::optional<Mount> mount_of(int fd) {
    struct statx status;
    if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &status) != 0)
        return std::nullopt;
    return Mount{makedev(status.stx_dev_major, status.stx_dev_minor),
                 (status.stx_mask & STATX_MNT_ID) ? status.stx_mnt_id : 0};
}

// The names in the directory open on `fd` (a duplicate is read, so `fd` stays where it is), each
// with its type as the listing gives it; nothing when it cannot be read.
std::vector<std::pair<std::string, unsigned char>> listing_of(int fd) {
    std::vector<std::pair<std::string, unsigned char>> names;
    Fd listing_fd(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!listing_fd) return names;
    // The stream owns the descriptor once it is made: closedir closes both.
    std::unique_ptr<DIR, int (*)(DIR*)> listing(fdopendir(listing_fd.get()), closedir);
    if (!listing) return names;
    listing_fd.release();
    while (const dirent* entry = readdir(listing.get())) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name, entry->d_type);
    }
    return names;
}

// Removes the staging files in the directory open on `fd` (shown to the hook as `path`), once
// its names are read; hands back the names below it that may be directories.
std::vector<std::string> clean_directory(int fd, const std::string& path,
                                         const LeftoverWalkHook& listed) {
    auto names = listing_of(fd);
    if (listed) listed(path);
    std::vector<std::string> below;
    for (const auto& [name, type] : names) {
        struct stat status;
        if ((type == DT_REG || type == DT_UNKNOWN) && is_staging_name(name) &&
            fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode))
            unlinkat(fd, name.c_str(), 0);
        else if (type == DT_DIR || type == DT_UNKNOWN)
            below.push_back(name);
    }
    return below;
}

// A directory on the way down from a release directory: what it is, the name it was entered by,
// and the names below it still to walk.
struct Level {
    dev_t device;
    ino_t inode;
    std::string name;
    std::vector<std::string> below;
};

bool is_level(int fd, const Level& level) {
    struct stat status;
    return fstat(fd, &status) == 0 && status.st_dev == level.device && status.st_ino == level.inode;
}

// The directory of the deepest level, reached from the release directory by the names of the
// levels, each checked to be the directory it was: after a ".." that led elsewhere (a directory
// moved meanwhile). Invalid when the way is gone.
Fd walk_down_again(int release_fd, const std::vector<Level>& levels) {
    Fd at(openat(release_fd, ".", walk_flags));
    for (std::size_t i = 1; at && i < levels.size(); ++i) {
        at = Fd(openat(at.get(), levels[i].name.c_str(), walk_flags));
        if (at && !is_level(at.get(), levels[i])) at.reset();
    }
    return at;
}

// Removes the staging files below the release directory open on `release_fd` (shown to the hook
// as `release`), on `mount`, through descriptors alone: a directory swapped for a link on the way
// leads nowhere else. Whatever the depth, it holds the descriptor of the directory it is in and
// few others: it goes back up by "..", checked to be the directory it came from.
void remove_leftovers_below(int release_fd, const std::string& release, const Mount& mount,
                            const LeftoverWalkHook& listed) {
    Fd current(openat(release_fd, ".", walk_flags));
    struct stat status;
    if (!current || fstat(current.get(), &status) != 0) return;
    std::string path = release;
    std::vector<Level> levels;
    levels.push_back(
        {status.st_dev, status.st_ino, release, clean_directory(current.get(), path, listed)});
    while (!levels.empty()) {
        Level& level = levels.back();
        if (!level.below.empty() && levels.size() <= deepest_staging) {
            std::string name = std::move(level.below.back());
            level.below.pop_back();
            Fd below(openat(current.get(), name.c_str(), walk_flags));
            if (!below || mount_of(below.get()) != mount || fstat(below.get(), &status) != 0)
                continue;
            path += "/" + name;
            current = std::move(below);
            std::vector<std::string> further = clean_directory(current.get(), path, listed);
            levels.push_back({status.st_dev, status.st_ino, std::move(name), std::move(further)});
            continue;
        }
        std::size_t left = level.name.size() + 1;
        levels.pop_back();
        if (levels.empty()) return;
        path.resize(path.size() - left);
        Fd up(openat(current.get(), "..", walk_flags));
        if (!up || !is_level(up.get(), levels.back())) up = walk_down_again(release_fd, levels);
        if (!up) return;
        current = std::move(up);
    }
}

// A release directory: one an extraction writes into, which holds the service executable or the
// downloaded archive (a killed first extraction leaves the archive, which nothing removes).
bool is_release_directory(int fd) {
    struct stat status;
    return fstatat(fd, web_bin_name, &status, AT_SYMLINK_NOFOLLOW) == 0 ||
           fstatat(fd, release_archive_name, &status, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

void remove_staging_leftovers(const std::string& program_directory, std::string_view own_release,
                              const LeftoverWalkHook& listed) {
    Fd program(open(program_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::optional<Mount> mount = program ? mount_of(program.get()) : std::nullopt;
    if (!mount) return;
    for (const auto& [name, type] : listing_of(program.get())) {
        // The names versions may have: the lookup takes no other.
        if (!is_version_name(name) || (type != DT_DIR && type != DT_UNKNOWN)) continue;
        Fd release(openat(program.get(), name.c_str(), walk_flags));
        if (release && mount_of(release.get()) == mount &&
            (name == own_release || is_release_directory(release.get())))
            remove_leftovers_below(release.get(), name, *mount, listed);
    }
}

StagedFile::StagedFile(SharedFd directory, std::string final_path, std::string final_name,
                       std::optional<std::uint32_t> mode)
    : directory_(std::move(directory)),
      final_path_(std::move(final_path)),
      final_name_(std::move(final_name)),
      mode_(mode) {}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : directory_(std::move(other.directory_)),
      final_path_(std::move(other.final_path_)),
      final_name_(std::move(other.final_name_)),
      temporary_name_(std::move(other.temporary_name_)),
      mode_(other.mode_),
      mode_needs_setting_(other.mode_needs_setting_),
      fd_(std::move(other.fd_)),
      named_(std::exchange(other.named_, false)),
      link_by_descriptor_(other.link_by_descriptor_) {}

Result<StagedFile> StagedFile::create(SharedFd directory, std::string final_path,
                                      std::string final_name, std::optional<std::uint32_t> mode,
                                      mode_t umask, StagingMethod& method) {
    StagedFile file(std::move(directory), std::move(final_path), std::move(final_name), mode);
    const int directory_fd = file.directory_.get();
    mode_t creation_mode = mode ? (*mode & 0777) : 0666;
    // Set-user-ID and the like, or bits the umask takes away, need a chmod of their own.
    file.mode_needs_setting_ = mode && (*mode & 07777) != (creation_mode & ~umask);
    // A file without a name, where the file system has them: the kernel frees its data when a
    // run is killed before commit(), where a named temporary file would stay behind until the
    // next extraction.
    if (method != StagingMethod::hidden_name)
        file.fd_ = Fd(openat(directory_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, creation_mode));
    if (file.fd_ && method == StagingMethod::undecided) method = file.settle_method();
    file.link_by_descriptor_ = method == StagingMethod::descriptor_link;
    if (file.fd_) return file;
    TRY(file.link_temporary([&](const char* name) {
        file.fd_ =
            Fd(openat(directory_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, creation_mode));
        return static_cast<bool>(file.fd_);
    }));
    return file;
}

StagedFile::~StagedFile() {
    if (named_) unlinkat(directory_.get(), temporary_name_.c_str(), 0);
}

Error StagedFile::failure(std::string_view action) const {
    return errno_error(fmt::format("Failed to {} '{}'", action, final_path_));
}

Status StagedFile::link_temporary(const std::function<bool(const char* name)>& create) {
    for (int attempt = 0;; ++attempt) {
        temporary_name_ = temporary_name(staging_prefix);
        if (create(temporary_name_.c_str())) {
            named_ = true;
            return {};
        }
        if (errno != EEXIST || attempt == 100) return file_not_created(final_path_, errno);
    }
}

// Linking by descriptor, where the process may, costs less than going through /proc: it is tried
// first, on this very file, under a temporary name, before it holds any data. /proc is there in
// most systems; where neither works, the file is given up for a named one.
StagingMethod StagedFile::settle_method() {
    Status linked = link_temporary([this](const char* name) {
        return linkat(fd_.get(), "", directory_.get(), name, AT_EMPTY_PATH) == 0;
    });
    if (linked) return StagingMethod::descriptor_link;
    if (access("/proc/self/fd", X_OK) == 0) return StagingMethod::proc_link;
    fd_.reset();
    return StagingMethod::hidden_name;
}

Status StagedFile::write(const char* data, std::size_t length) {
    if (write_all(fd_.get(), std::string_view(data, length))) return {};
    return failure("write");
}

Status StagedFile::commit() {
    if (mode_needs_setting_ && fchmod(fd_.get(), *mode_ & 07777) != 0)
        return failure("set the permissions of");
    // Programs reach the disk before their name does: after a power cut the next run finds the
    // service either whole or missing, never empty. Other files are not worth a sync each.
    if (mode_ && (*mode_ & 0111) && fsync(fd_.get()) != 0) return failure("write");
    if (!named_) {
        // A free final name takes the file at once; linkat cannot replace one that is taken, so
        // then the file gets a temporary name to rename from.
        std::string self = fmt::format("/proc/self/fd/{}", fd_.get());
        auto link_as = [&](const char* name) {
            if (link_by_descriptor_)
                return linkat(fd_.get(), "", directory_.get(), name, AT_EMPTY_PATH) == 0;
            return linkat(AT_FDCWD, self.c_str(), directory_.get(), name, AT_SYMLINK_FOLLOW) == 0;
        };
        if (link_as(final_name_.c_str())) return close_committed();
        if (errno != EEXIST) return file_not_created(final_path_, errno);
        TRY(link_temporary(link_as));
    }
    TRY(keep_replaced_mode());
    if (!fd_.close()) return failure("write");
    if (renameat(directory_.get(), temporary_name_.c_str(), directory_.get(),
                 final_name_.c_str()) != 0)
        return file_not_created(final_path_, errno);
    named_ = false;
    return {};
}

// An entry without a mode of its own that replaces a regular file keeps that file's permission
// bits, as writing over it in place would, but not its set-user-ID, set-group-ID and sticky bits:
// the new file belongs to whoever runs the extraction, not to the owner of the one it replaces.
// A program among them reaches the disk first.
Status StagedFile::keep_replaced_mode() {
    struct stat replaced;
    if (mode_ ||
        fstatat(directory_.get(), final_name_.c_str(), &replaced, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(replaced.st_mode))
        return {};
    if (fchmod(fd_.get(), replaced.st_mode & 0777) != 0) return failure("set the permissions of");
    if ((replaced.st_mode & 0111) && fsync(fd_.get()) != 0) return failure("write");
    return {};
}

// The data is in place under its final name: a failing close still means it may not be whole.
Status StagedFile::close_committed() {
    if (fd_.close()) return {};
    Error error = failure("write");
    unlinkat(directory_.get(), final_name_.c_str(), 0);
    return error;
}
