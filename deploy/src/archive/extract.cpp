#include "archive/extract.h"

#include "archive/archive_source.h"
#include "archive/entry_data.h"
#include "archive/extract_output.h"
#include "archive/zip_raw_names.h"
#include "run/failure.h"
#include "settings/program_paths.h"
#include "util/file_io.h"

#include <spdlog/spdlog.h>
#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

[[noreturn]] void stop_reading_archive(std::string_view error) {
    fatal_stop("Failed to read the archive", error);
}

std::string entry_failure(zip_uint64_t index, const char* name) {
    return fmt::format("Failed to extract entry {} '{}'", index, name);
}

[[noreturn]] void stop_at_entry(zip_uint64_t index, const char* name, std::string_view error) {
    fatal_stop(entry_failure(index, name), error);
}

// The description belongs to `error`, which is released before the stop (that may unwind).
[[noreturn]] void stop_reading_archive(zip_error_t& error) {
    std::string description = zip_error_strerror(&error);
    zip_error_fini(&error);
    stop_reading_archive(description);
}

// libzip turns each entry's MS-DOS time into a time_t with mktime while it reads the central
// directory, and with TZ unset glibc looks at /etc/localtime again on every call: two stats an
// entry, some 7% of the work for an archive of tiny files. Naming that same zone file in TZ
// while the directory is read lets glibc keep what it has read.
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

zip_t* open_archive(int fd) {
    LocalZoneKept zone;
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = archive_source(fd, &error);
    if (source == nullptr) stop_reading_archive(error);
    // ZIP_CHECKCONS: compare every local header with the central directory up front.
    zip_t* archive = zip_open_from_source(source, ZIP_CHECKCONS | ZIP_RDONLY, &error);
    if (archive == nullptr && zip_error_code_zip(&error) == ZIP_ER_EXISTS) {
        // The same name twice is refused only by the check for consistency, which tests the
        // names last, once the headers have passed. Entries are written in order, so the later
        // of two namesakes wins, as it would with any unzip tool.
        zip_error_fini(&error);
        zip_error_init(&error);
        archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    }
    if (archive == nullptr) {
        zip_source_free(source);  // closes the descriptor
        stop_reading_archive(error);
    }
    return archive;
}

// Only what this program is prepared to read, whatever the library would also accept.
void check_entry_readable(zip_uint64_t index, const char* name, const zip_stat_t& stat) {
    if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE)
        stop_at_entry(index, name, "Password required to decrypt file");
    bool supported = stat.comp_method == ZIP_CM_STORE || stat.comp_method == ZIP_CM_DEFLATE ||
                     stat.comp_method == ZIP_CM_BZIP2;
    if (!supported) stop_at_entry(index, name, "Compression method not supported");
}

std::optional<std::uint32_t> unix_mode_of(zip_t* archive, zip_uint64_t index) {
    zip_uint8_t host = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &host, &attributes) != 0)
        stop_reading_archive(zip_strerror(archive));
    return entry_unix_mode(host, attributes);
}

void log_comment(zip_t* archive, zip_uint64_t index) {
    zip_uint32_t length = 0;
    const char* comment = zip_file_get_comment(archive, index, &length, ZIP_FL_ENC_STRICT);
    if (comment != nullptr && length > 0)
        spdlog::info("File {} comment: {}", index, std::string_view(comment, length));
}

// Read only, so discarded: nothing to write back. Owned, so that it is released also when a fatal
// stop unwinds instead of ending the process (as it does under the fuzzer).
struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }  // closes the descriptor too
};
using OpenArchive = std::unique_ptr<zip_t, ArchiveCloser>;

// What one extraction carries from entry to entry.
struct Extraction {
    zip_t* archive;
    std::string destination;
    mode_t umask;
    DirectoryMaker directories;
    OpenDirectory staging;
    EntryReader reader;

    std::string output_path(const EntryPath& path) const {
        return join_path(destination, path.relative);
    }

    // Not remembered by `directories`: each is entered and left again, and a crafted name may
    // pass through thousands.
    void make_passed_through(const EntryPath& path) {
        for_each_passed_through(path, [this](const std::string& directory) {
            create_directories(join_path(destination, directory));
        });
    }

    // The log shows the destination joined with the name as the archive gives it; the files
    // themselves go to the resolved path, which is the same place.
    void directory_entry(std::string_view name, const EntryPath& path,
                         std::optional<std::uint32_t> mode) {
        std::string output = output_path(path);
        spdlog::info("文件提取到: \"{}\"", join_path(destination, name));
        make_passed_through(path);
        directories.ensure(output);
        if (mode) set_directory_mode(output, *mode);
    }

    void file_entry(zip_uint64_t index, const zip_stat_t& stat, const EntryPath& path,
                    std::optional<std::uint32_t> mode) {
        std::string output = output_path(path);
        spdlog::info("文件提取到: \"{}\" ({} bytes)", join_path(destination, stat.name), stat.size);
        auto slash = path.relative.rfind('/');
        std::string parent = slash == std::string::npos
                                 ? destination
                                 : join_path(destination, path.relative.substr(0, slash));
        make_passed_through(path);
        // A name such as "a/.." stands for the destination itself.
        if (path.relative.empty())
            fatal_stop(fmt::format("Failed to create '{}'", output), std::strerror(EISDIR));
        directories.ensure(parent);

        int parent_fd = staging.descriptor(parent);
        if (parent_fd < 0)
            fatal_stop(fmt::format("Failed to create '{}'", output), std::strerror(errno));
        std::string name =
            slash == std::string::npos ? path.relative : path.relative.substr(slash + 1);
        StagedFile file(parent_fd, output, std::move(name), mode, umask);
        auto failure = reader.copy(
            archive, index, stat,
            [&file](const char* data, std::size_t length) { file.write(data, length); });
        if (failure) file.abandon(entry_failure(index, stat.name), *failure);
        file.commit();
    }
};

}  // namespace

void unzip(int archive_fd, const std::string& destination) {
    OpenArchive owned(open_archive(archive_fd));
    zip_t* archive = owned.get();
    zip_int64_t count = zip_get_num_entries(archive, 0);
    auto nul_names = entries_with_nul_in_name(archive_fd, static_cast<std::uint64_t>(count));
    if (!nul_names) stop_reading_archive("Zip archive inconsistent");  // libzip's words for it

    Extraction extraction{archive, destination, current_umask(), {}, {}, {}};
    std::size_t next_nul = 0;
    for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
        zip_stat_t stat;
        if (zip_stat_index(archive, index, ZIP_FL_ENC_STRICT, &stat) != 0)
            stop_reading_archive(zip_strerror(archive));
        check_entry_readable(index, stat.name, stat);

        bool holds_nul = next_nul < nul_names->size() && (*nul_names)[next_nul] == index;
        if (holds_nul) ++next_nul;
        std::optional<EntryPath> path = holds_nul ? std::nullopt : entry_relative_path(stat.name);
        if (!path) continue;

        log_comment(archive, index);
        std::optional<std::uint32_t> mode = unix_mode_of(archive, index);
        if (std::string_view(stat.name).ends_with('/')) {
            extraction.directory_entry(stat.name, *path, mode);
        } else {
            extraction.file_entry(index, stat, *path, mode);
        }
    }
}
