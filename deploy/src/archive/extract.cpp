#include "archive/extract.h"

#include "archive/central_directory.h"
#include "archive/end_record.h"
#include "archive/entry_data.h"
#include "archive/entry_layout.h"
#include "archive/entry_name.h"
#include "archive/extract_output.h"
#include "archive/output_directories.h"
#include "settings/config.h"
#include "util/file_io.h"
#include "util/path.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cerrno>

std::optional<EntryPath> entry_relative_path(std::string_view name) {
    if (name.find('\0') != std::string_view::npos || name.starts_with('/')) return std::nullopt;
    // The path so far, and its length before each of its components: ".." cuts it back in one
    // step, so a name of thousands of components costs no more than its length.
    EntryPath path;
    std::string& resolved = path.relative;
    std::vector<std::size_t> lengths_before;
    std::size_t shortest = 0;  // how much of the last recorded directory is still in `resolved`
    bool climbing = false;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = std::min(name.find('/', start), name.size());
        std::string_view component = name.substr(start, end - start);
        start = end + 1;
        if (component.empty() || component == ".") continue;
        if (component != "..") {
            lengths_before.push_back(resolved.size());
            if (!resolved.empty()) resolved += '/';
            resolved += component;
            climbing = false;
            continue;
        }
        if (lengths_before.empty()) return std::nullopt;
        // Only the deepest directory of a climb: creating it creates the ones above it.
        if (!climbing) {
            path.passed_through.push_back({shortest, resolved.substr(shortest)});
            shortest = resolved.size();
        }
        climbing = true;
        resolved.resize(lengths_before.back());
        lengths_before.pop_back();
        shortest = std::min(shortest, resolved.size());
    }
    return path;
}

void for_each_passed_through(const EntryPath& path,
                             const std::function<void(const std::string&)>& visit) {
    std::string directory;
    for (const Climb& climb : path.passed_through) {
        directory.resize(climb.kept);
        directory += climb.added;
        visit(directory);
    }
}

std::optional<std::uint32_t> entry_unix_mode(std::uint8_t host, std::uint32_t external_attributes) {
    if (external_attributes == 0) return std::nullopt;
    constexpr std::uint8_t host_msdos = 0, host_unix = 3;
    if (host == host_unix) return external_attributes >> 16;
    if (host == host_msdos) {
        std::uint32_t mode = (external_attributes & 0x10) ? 040775 : 0100664;
        if (external_attributes & 0x01) mode &= 0555;  // read-only: no write bits
        return mode;
    }
    return std::nullopt;
}

namespace {

constexpr std::uint16_t encrypted_flag = 0x0001;

// Only what this program is prepared to read.
Status check_entry_readable(std::uint64_t index, std::string_view name,
                            const CentralRecord& record) {
    if (record.flags & encrypted_flag)
        return entry_failure(index, name, "Password required to decrypt file");
    bool supported = record.method == method_stored || record.method == method_deflate ||
                     record.method == method_bzip2;
    if (!supported) return unsupported_method(index, name, record.method);
    return {};
}

// The comment is text of the entry's own encoding, as its name is.
void log_comment(std::uint64_t index, const CentralRecord& record) {
    if (!record.comment.empty())
        spdlog::info("File {} comment: {}", index,
                     printable_text(entry_name_text(record.comment, record.flags)));
}

// A symbolic-link entry (bsdtar's, `zip -y`'s, 7-Zip's) is written as a regular file that holds
// its target, so the link's own 0777 is not for it: it is given the permissions of an entry
// without a mode, never bits for group and others to write that the umask would take away.
std::optional<std::uint32_t> output_mode(std::optional<std::uint32_t> mode) {
    if (mode && (*mode & S_IFMT) == S_IFLNK) return std::nullopt;
    return mode;
}

// A directory entry of the service executable's name, with the mode it records, if any.
struct HeldDirectory {
    std::optional<std::uint32_t> mode;
};

// What one extraction carries from entry to entry.
struct Extraction {
    Extraction(int archive_fd, const std::string& release_dir)
        : archive(archive_fd), destination(release_dir), directories(release_dir) {}

    ArchiveFile archive;
    std::string destination;
    mode_t umask = current_umask();
    OutputDirectories directories;
    StagingMethod staging_method = StagingMethod::undecided;
    EntryReader reader;
    // The service executable, complete but not yet named, or the mode of a directory entry of
    // its name: either gets its place once every other entry is in place, so that a release cut
    // short is never taken for an installed one. The file holds the descriptor of the directory
    // it is staged in.
    std::optional<StagedFile> held_file;
    std::optional<HeldDirectory> held_directory;

    // The log shows the destination joined with the name as the archive gives it; the files
    // themselves go to the resolved path, which is the same place.
    std::string logged(std::string_view name) const {
        return join_path(destination, printable_text(name));
    }

    // Each is entered and left again: a crafted name may pass through thousands. Those after a
    // failure are left alone.
    Status make_passed_through(const EntryPath& path) {
        Status made;
        for_each_passed_through(path, [&](const std::string& directory) {
            if (!made) return;
            if (auto opened = directories.directory(directory); !opened)
                made = std::move(opened).error();
        });
        return made;
    }

    // Whether the entry needs a directory where the held service executable is to go: its own
    // path below it, or one it passes through.
    bool needs_held_as_directory(const EntryPath& path) const {
        auto at_or_below = [](std::string_view directory) {
            std::string_view held = web_bin_name;
            return directory.starts_with(held) &&
                   (directory.size() == held.size() || directory[held.size()] == '/');
        };
        bool needed = path.relative != web_bin_name && at_or_below(path.relative);
        for_each_passed_through(
            path, [&](const std::string& directory) { needed = needed || at_or_below(directory); });
        return needed;
    }

    // The held service executable, or its directory, is not on disk yet: an entry that would
    // meet it there fails here as it would there, the same as for any other name.
    Status check_against_held(const EntryPath& path, bool directory_entry) const {
        bool is_held_name = path.relative == web_bin_name;
        if (held_file && (needs_held_as_directory(path) || (directory_entry && is_held_name)))
            return directory_not_created(directories.shown(web_bin_name), EEXIST);
        if (held_directory && !directory_entry && is_held_name)
            return file_not_created(directories.shown(web_bin_name), EISDIR);
        return {};
    }

    Status directory_entry(std::string_view name, const EntryPath& path,
                           std::optional<std::uint32_t> mode) {
        spdlog::info("文件提取到: \"{}\"", logged(name));
        TRY(check_against_held(path, true));
        TRY(make_passed_through(path));
        if (path.relative == web_bin_name) {  // a later entry of the name wins, as with any other
            held_directory = HeldDirectory{mode};
            return {};
        }
        if (mode) return directories.set_mode(path.relative, *mode);
        TRY(directories.directory(path.relative));
        return {};
    }

    Status file_entry(std::uint64_t index, std::string_view name, const CentralRecord& record,
                      const EntryPath& path, std::optional<std::uint32_t> mode) {
        spdlog::info("文件提取到: \"{}\" ({} bytes)", logged(name), record.size);
        TRY(check_against_held(path, false));
        TRY(make_passed_through(path));
        std::string output = directories.shown(path.relative);
        // A name such as "a/.." stands for the destination itself.
        if (path.relative.empty()) return file_not_created(output, EISDIR);
        auto [parent, file_name] = split_path(path.relative);
        TRY_ASSIGN(SharedFd parent_fd, directories.directory(parent));
        if (!directories.fits(path.relative)) return file_not_created(output, ENAMETOOLONG);
        TRY_ASSIGN(StagedFile file,
                   StagedFile::create(std::move(parent_fd), output, std::string(file_name), mode,
                                      umask, staging_method));
        TRY_ASSIGN(StoredData data, stored_data(archive, index, name, record));
        auto write = [&file](const char* bytes, std::size_t length) {
            return file.write(bytes, length);
        };
        if (Status copied = reader.copy(archive, index, name, data, write); !copied)
            return copied;  // the staged file goes with `file`
        if (path.relative != web_bin_name) return file.commit();
        held_file.reset();
        held_file.emplace(std::move(file));
        return {};
    }

    // Puts the held service executable (or its directory) in place: the last step of an
    // extraction that went through.
    Status finish() {
        if (held_file) {
            Status committed = held_file->commit();
            held_file.reset();
            return committed;
        }
        if (held_directory && held_directory->mode)
            return directories.set_mode(web_bin_name, *held_directory->mode);
        if (held_directory) TRY(directories.directory(web_bin_name));
        return {};
    }
};

}  // namespace

Status unzip(Fd archive_file, const std::string& destination) {
    std::string_view release = destination;
    while (release.size() > 1 && release.back() == '/') release.remove_suffix(1);
    remove_staging_leftovers(parent_path(destination), split_path(release).name);
    int archive_fd = archive_file.get();
    TRY_ASSIGN(ArchiveEnd end, find_archive_end(archive_fd));
    const CentralDirectory& directory = end.directory;
    TRY_ASSIGN(std::optional<DamagedEntry> damaged, check_entry_layout(archive_fd, directory));

    Extraction extraction{archive_fd, destination};
    CentralDirectoryReader records(archive_fd, directory);
    CentralRecord record;
    for (std::uint64_t index = 0; index < directory.count; ++index) {
        if (!records.next(record)) return archive_failure("Zip archive inconsistent");
        std::string name = entry_name_text(record.name, record.flags);
        bool holds_nul = record.name.find('\0') != std::string_view::npos;
        TRY(check_entry_readable(index, name, record));
        if (damaged && index == damaged->index) return entry_failure(index, name, damaged->cause);

        std::optional<EntryPath> path = holds_nul ? std::nullopt : entry_relative_path(name);
        if (!path) continue;
        log_comment(index, record);
        auto mode = output_mode(entry_unix_mode(record.host, record.external_attributes));
        Status extracted = name.ends_with('/')
                               ? extraction.directory_entry(name, *path, mode)
                               : extraction.file_entry(index, name, record, *path, mode);
        if (!extracted) return extracted;
    }
    return extraction.finish();
}
