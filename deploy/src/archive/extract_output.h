#pragma once
// Where extracted entries land on disk: directories, and files that are written under a
// temporary name beside their final one and renamed into place only when complete.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

// Creates `path` and its missing parents as directories, with the permissions the umask leaves
// of 0777. Existing directories (or symbolic links to them) are fine; anything else in the way
// is a fatal stop with the system's reason.
void create_directories(const std::string& path);

// create_directories once per path during one extraction: thousands of entries share a handful
// of directories, and each check is a system call.
class DirectoryMaker {
public:
    void ensure(const std::string& path);

private:
    std::unordered_set<std::string> known_;
};

// The directory that files are being staged in, held open while entries keep landing there: each
// file then costs an openat and a renameat relative to it instead of two walks of its whole path.
class OpenDirectory {
public:
    OpenDirectory() = default;
    ~OpenDirectory();
    OpenDirectory(const OpenDirectory&) = delete;
    OpenDirectory& operator=(const OpenDirectory&) = delete;

    // A descriptor of the directory at `path`, opened on the first call for that path and kept
    // until another one is asked for; -1 with errno set when it cannot be opened.
    int descriptor(const std::string& path);

private:
    std::string path_;
    int fd_ = -1;
    bool named_ = false;  // the temporary name exists in the directory
};

// Sets the permission bits (including set-user-ID, set-group-ID and sticky) of the directory at
// `path`, through a symbolic link there as its creation went. A failure is a fatal stop.
void set_directory_mode(const std::string& path, std::uint32_t mode);

// A file on its way to `final_path`, which names the entry `final_name` of the directory open on
// `directory_fd`. The data goes to a new file in that directory, created with 0666 less the
// umask, or with `mode` when given: unnamed (O_TMPFILE) where the file system allows, else under
// a unique hidden name. commit() links it under the final name when that is free, else renames
// it over the final name, which replaces whatever was there, a symbolic link included, without
// following it. Every
// failure removes the temporary file first and then stops the run; messages show `final_path`.
class StagedFile {
public:
    StagedFile(int directory_fd, std::string final_path, std::string final_name,
               std::optional<std::uint32_t> mode, mode_t umask);
    // Removes the temporary file when neither committed nor abandoned: only a fatal stop that
    // unwinds (under the fuzzer) leaves one behind this way.
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    void write(const char* data, std::size_t length);

    // Sets the permission bits when the umask or special bits kept the mode from being created
    // as it is, closes the file and renames it into place.
    void commit();

    // Removes the temporary file and ends the run with a fatal stop.
    [[noreturn]] void abandon(std::string_view message, std::string_view error);

private:
    // Calls `create` with fresh temporary names until one is not taken; a failure stops the run.
    void link_temporary(const std::function<bool(const char* name)>& create);
    [[noreturn]] void abandon_with_errno(std::string_view message);
    void close_committed();

    int directory_fd_;
    std::string final_path_;
    std::string final_name_;
    std::string temporary_name_;
    std::optional<std::uint32_t> mode_;
    bool mode_needs_setting_ = false;
    int fd_ = -1;
    bool named_ = false;  // the temporary name exists in the directory
};
