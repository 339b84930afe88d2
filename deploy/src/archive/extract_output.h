#pragma once
// Files as an extraction writes them: staged without a name (or under a hidden one) in their
// directory, and named only when complete.
#include "util/fd.h"
#include "util/result.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// How staged files get their names. An unnamed file (O_TMPFILE) leaves nothing behind when a
// run is killed, but can only be named by its descriptor (AT_EMPTY_PATH), which needs a privilege
// (CAP_DAC_READ_SEARCH) and is the faster way, or through /proc/self/fd. Where neither works,
// files are staged under a hidden name from the start.
enum class StagingMethod {
    undecided,        // settled by the next file that can be unnamed
    descriptor_link,  // unnamed, linked by descriptor
    proc_link,        // unnamed, linked through /proc/self/fd
    hidden_name,      // named from the start
};

// Called with each directory the cleanup lists (relative to the program directory), once its
// names are read and before anything in it is removed.
using LeftoverWalkHook = std::function<void(const std::string& listed)>;

// Removes the hidden staging files that extractions cut short left (regular files named
// ".kestrix-extract-" and 16 hexadecimal digits) below every release directory of
// `program_directory`: each directory in it, not a symbolic link, whose name a version may have
// and that holds kestrix-web or the downloaded archive, or is `own_release`, the one an
// extraction is about to write into. A user's directory beside them (notes/, say) is left alone.
// An older release keeps what a killed run left in it long after newer ones came. It walks
// through directory descriptors, each opened in the one above it and never through a symbolic
// link, so a directory swapped for a link on the way leads nowhere else, and holds a few of them
// whatever the depth; it stays on the program directory's mount (a bind mount is a mount of its
// own) and goes no deeper than extraction stages. As far as it can; nothing else is touched.
// `listed` is for tests.
void remove_staging_leftovers(const std::string& program_directory,
                              std::string_view own_release = {},
                              const LeftoverWalkHook& listed = {});

// A file on its way to `final_path`, which names the entry `final_name` of the directory open on
// `directory`, which the staged file holds open until it goes. The data goes to a new file in that
// directory, created with 0666 less the umask, or with `mode` when given: unnamed where the file
// system and `method` allow (an undecided method is settled on the way), else under a unique hidden
// name. commit() links it under the final name when that is free, else renames it over the final
// name, which replaces whatever was there, a symbolic link included, without following it; without
// a `mode`, a regular file replaced so passes its permission bits on (set-user-ID, set-group-ID and
// sticky left out). Messages show `final_path`. A staged file that goes without a successful
// commit(), after a failure or not, takes its temporary file with it.
class StagedFile {
public:
    static Result<StagedFile> create(SharedFd directory, std::string final_path,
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
    StagedFile(SharedFd directory, std::string final_path, std::string final_name,
               std::optional<std::uint32_t> mode);
    // Calls `create` with fresh temporary names until one is not taken.
    Status link_temporary(const std::function<bool(const char* name)>& create);
    // How this unnamed file, and those after it, will be named.
    StagingMethod settle_method();
    Status keep_replaced_mode();
    Status close_committed();
    // "Failed to `action` 'final_path'" with the current errno as its cause.
    Error failure(std::string_view action) const;

    SharedFd directory_;
    std::string final_path_;
    std::string final_name_;
    std::string temporary_name_;
    std::optional<std::uint32_t> mode_;
    bool mode_needs_setting_ = false;
    Fd fd_;
    bool named_ = false;  // the temporary name exists in the directory
    bool link_by_descriptor_ = false;
};
