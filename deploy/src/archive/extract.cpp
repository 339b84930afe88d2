#include "archive/extract.h"

#include "archive/archive_source.h"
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
#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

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
    if (host == ZIP_OPSYS_UNIX) return external_attributes >> 16;
    if (host == ZIP_OPSYS_DOS) {
        std::uint32_t mode = (external_attributes & 0x10) ? 040775 : 0100664;
        if (external_attributes & 0x01) mode &= 0555;  // read-only: no write bits
        return mode;
    }
    return std::nullopt;
}

namespace {

// The description belongs to `error`, which is released here.
Error libzip_failure(zip_error_t& error) {
    std::string description = zip_error_strerror(&error);
    zip_error_fini(&error);
    return archive_failure(std::move(description));
}

// libzip turns each entry's MS-DOS time into a time_t with mktime while it reads the central
// directory, and with TZ unset glibc looks at /etc/localtime again on every call: two stats an
// entry, some 7% of the work for an archive of tiny files. Naming that same zone file in TZ
// while the directory is read lets glibc keep what it has read. It is set in the process's
// environment, for open_archive alone, and taken away again: setenv is unsafe beside other
// threads, and the extraction runs after the transfers, on the run's one thread.
class LocalZoneKept {
public:
    LocalZoneKept() : pinned_(std::getenv("TZ") == nullptr) {
        if (pinned_) setenv("TZ", ":/etc/localtime", 1);
    }
    ~LocalZoneKept() {
        if (pinned_) unsetenv("TZ");
    }
    LocalZoneKept(const LocalZoneKept&) = delete;
    LocalZoneKept& operator=(const LocalZoneKept&) = delete;

private:
    bool pinned_;
};

// Read only, so discarded: nothing to write back.
struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }  // closes the descriptor too
};
using OpenArchive = std::unique_ptr<zip_t, ArchiveCloser>;

// Without ZIP_CHECKCONS, which compares every local header with the central directory up front
// and so refuses valid archives that many tools write (libarchive's deflated entries, local
// headers with only some sizes beside a data descriptor, headers that differ in time or name).
// The local headers are checked here instead (check_entry_layout), each failing its own entry.
Result<OpenArchive> open_archive(Fd fd, const ArchiveEnd& end) {
    LocalZoneKept zone;
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = archive_source(std::move(fd), end, &error);
    if (source == nullptr) return libzip_failure(error);
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (archive == nullptr) {
        zip_source_free(source);  // closes the descriptor
        return libzip_failure(error);
    }
    return OpenArchive(archive);
}

// Only what this program is prepared to read, whatever the library would also accept.
Status check_entry_readable(zip_uint64_t index, std::string_view name, const zip_stat_t& stat) {
    if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE)
        return entry_failure(index, name, "Password required to decrypt file");
    bool supported = stat.comp_method == ZIP_CM_STORE || stat.comp_method == ZIP_CM_DEFLATE ||
                     stat.comp_method == ZIP_CM_BZIP2;
    if (!supported) return unsupported_method(index, name, stat.comp_method);
    return {};
}

void log_comment(zip_t* archive, zip_uint64_t index) {
    zip_uint32_t length = 0;
    const char* comment = zip_file_get_comment(archive, index, &length, ZIP_FL_ENC_STRICT);
    if (comment != nullptr && length > 0)
        spdlog::info("File {} comment: {}", index,
                     printable_text(std::string_view(comment, length)));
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
    Extraction(zip_t* opened, const std::string& release_dir)
        : archive(opened), destination(release_dir), directories(release_dir) {}

    zip_t* archive;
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

    Status file_entry(zip_uint64_t index, std::string_view name, const zip_stat_t& stat,
                      const EntryPath& path, std::optional<std::uint32_t> mode) {
        spdlog::info("文件提取到: \"{}\" ({} bytes)", logged(name), stat.size);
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
        TRY(reader.copy(archive, index, name, stat, [&file](const char* data, std::size_t length) {
            return file.write(data, length);
        }));  // on failure the staged file goes with `file`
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
    remove_staging_leftovers(parent_path(destination));
    int archive_fd = archive_file.get();  // still open while libzip holds it
    TRY_ASSIGN(ArchiveEnd end, find_archive_end(archive_fd));
    TRY_ASSIGN(auto owned, open_archive(std::move(archive_file), end));
    zip_t* archive = owned.get();
    const CentralDirectory& directory = end.directory;
    TRY(check_entries_match(archive_fd, directory, archive));
    TRY_ASSIGN(std::optional<DamagedEntry> damaged, check_entry_layout(archive_fd, directory));

    Extraction extraction{archive, destination};
    CentralDirectoryReader records(archive_fd, directory);
    CentralRecord record;
    for (zip_uint64_t index = 0; index < directory.count; ++index) {
        zip_stat_t stat;
        if (!records.next(record)) return archive_failure("Zip archive inconsistent");
        if (zip_stat_index(archive, index, ZIP_FL_ENC_RAW, &stat) != 0)
            return archive_failure(zip_strerror(archive));
        // The name from the entry's own bytes: libzip's may be an extra field's instead.
        std::string name = entry_name_text(record.name, record.flags);
        bool holds_nul = record.name.find('\0') != std::string_view::npos;
        TRY(check_entry_readable(index, name, stat));
        if (damaged && index == damaged->index) return entry_failure(index, name, damaged->cause);

        std::optional<EntryPath> path = holds_nul ? std::nullopt : entry_relative_path(name);
        if (!path) continue;
        log_comment(archive, index);
        auto mode = output_mode(entry_unix_mode(record.host, record.external_attributes));
        Status extracted = name.ends_with('/')
                               ? extraction.directory_entry(name, *path, mode)
                               : extraction.file_entry(index, name, stat, *path, mode);
        if (!extracted) return extracted;
    }
    return extraction.finish();
}
