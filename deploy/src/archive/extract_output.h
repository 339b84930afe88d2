#pragma once
// Where extracted entries land on disk: directories, and files that are written under a
// temporary name beside their final one and renamed into place only when complete.
#include "util/fd.h"
#include "util/result.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

// make_directories once per path during one extraction: thousands of entries share a handful
// of directories, and each check is a system call.
class DirectoryMaker {
public:
    Status ensure(const std::string& path);

private:
    std::unordered_set<std::string> known_;
};

// The directory that files are being staged in, held open while entries keep landing there: each
// file then costs an openat and a renameat relative to it instead of two walks of its whole path.
class OpenDirectory {
public:
    // A descriptor of the directory at `path`, opened on the first call for that path and kept
    // until another one is asked for; -1 with errno set when it cannot be opened.
    int descriptor(const std::string& path);

private:
    std::string path_;
    Fd fd_;
};

// Sets the permission bits (including set-user-ID, set-group-ID and sticky) of the directory at
// `path`, through a symbolic link there as its creation went.
Status set_directory_mode(const std::string& path, std::uint32_t mode);

// How staged files get their names. An unnamed file (O_TMPFILE) leaves nothing behind when a
// run is killed, but can only be named through /proc/self/fd, or by its descriptor
// (AT_EMPTY_PATH), which needs a privilege on most systems. Where neither works, files are
// staged under a hidden name from the start.
enum class StagingMethod {
    undecided,        // settled by the next file that can be unnamed
    proc_link,        // unnamed, linked through /proc/self/fd
    descriptor_link,  // unnamed, linked by descriptor
    hidden_name,      // named from the start
};

// Removes, below `directory`, the hidden staging files that an extraction cut short left there
// (regular files named ".kestrix-extract-" and 16 hexadecimal digits), as far as it can.
void remove_staging_leftovers(const std::string& directory);

// A file on its way to `final_path`, which names the entry `final_name` of the directory open on
// `directory_fd`. The data goes to a new file in that directory, created with 0666 less the
// umask, or with `mode` when given: unnamed where the file system and `method` allow (an
// undecided method is settled on the way), else under a unique hidden name. commit() links it
// under the final name when that is free, else renames it over the final name, which replaces
// whatever was there, a symbolic link included, without following it; without a `mode`, a
// regular file replaced so passes its permission bits on. Messages show `final_path`. A staged
// file that goes without a successful commit(), after a failure or not, takes its temporary file
// with it.
class StagedFile {
public:
    static Result<StagedFile> create(int directory_fd, std::string final_path,
                                     std::string final_name, std::optional<std::uint32_t> mode,
                                     mode_t umask, StagingMethod& method);
    ~StagedFile();
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&&) = delete;

    Status write(const char* data, std::size_t length);

    // Sets the permission bits when the umask or special bits kept the mode from being created
    // as it is, closes the file and renames it into place.
    Status commit();

private:
    StagedFile(int directory_fd, std::string final_path, std::string final_name,
               std::optional<std::uint32_t> mode);
    // Calls `create` with fresh temporary names until one is not taken.
    Status link_temporary(const std::function<bool(const char* name)>& create);
    // How this unnamed file, and those after it, will be named.
    StagingMethod settle_method();
    Status keep_replaced_mode();
    Status close_committed();
    // "Failed to `action` 'final_path'" with the current errno as its cause.
    Error failure(std::string_view action) const;

    int directory_fd_;
    std::string final_path_;
    std::string final_name_;
    std::string temporary_name_;
    std::optional<std::uint32_t> mode_;
    bool mode_needs_setting_ = false;
    Fd fd_;
    bool named_ = false;  // the temporary name exists in the directory
    bool link_by_descriptor_ = false;
};
