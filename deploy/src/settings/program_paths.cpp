#include "settings/program_paths.h"

#include "util/path.h"

#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

namespace {

constexpr const char* not_found = "Couldn't find the path of the running program";

// Where the running executable is, and whether a file stands there now.
struct Location {
    std::string path;
    bool present = true;
};

constexpr std::string_view deleted_suffix = " (deleted)";

bool is_regular_file(const std::string& path, struct stat* status) {
    return stat(path.c_str(), status) == 0 && S_ISREG(status->st_mode);
}

// The kernel's name for the running file. Once that file was replaced (a copy renamed over it)
// or removed, the name ends in " (deleted)": the file at the name without it is the program as
// the user now has it, and what a start at login should run.
Result<Location> located_through_proc() {
    auto link = read_link("/proc/self/exe");
    if (!link) return errno_error("/proc/self/exe");
    struct stat running, named;
    bool names_running_file = stat(link->c_str(), &named) == 0 &&
                              stat("/proc/self/exe", &running) == 0 &&
                              named.st_dev == running.st_dev && named.st_ino == running.st_ino;
    if (names_running_file || !link->ends_with(deleted_suffix)) return Location{*link, true};
    std::string now = link->substr(0, link->size() - deleted_suffix.size());
    return Location{now, is_regular_file(now, &named)};
}

std::unique_ptr<char, decltype(&std::free)> resolved(const char* path) {
    return {realpath(path, nullptr), &std::free};
}

// Without /proc: the name the program was started by, as execve was given it, resolved against
// the working directory (which the installer never changes) and through its links.
Result<Location> located_through_start_name() {
    const char* name = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (name == nullptr || *name == '\0') return Error{"AT_EXECFN: not given", {}};
    if (auto path = resolved(name)) return Location{path.get(), true};
    int reason = errno;
    Error failed = errno_error(name, reason);
    if (reason != ENOENT) return failed;
    // The file was removed since the start: its directory is still the program directory.
    auto [directory, file_name] = split_path(name);
    std::string holder = directory.empty() ? "." : std::string(directory);
    auto parent = resolved(holder.c_str());
    if (!parent) return failed;
    return Location{join_path(parent.get(), file_name), false};
}

Result<Location> executable_location() {
    auto through_proc = located_through_proc();
    if (through_proc) return through_proc;
    auto through_start_name = located_through_start_name();
    if (through_start_name) return through_start_name;
    // Two ways that failed side by side, neither the other's reason: each is one cause, its
    // whole text ("/proc/self/exe: No such file or directory").
    return Error{not_found, {through_proc.error().text(), through_start_name.error().text()}};
}

// The parent of an absolute path, or nothing for "/" and for a name without any "/".
std::optional<std::string> parent_dir(const std::string& path) {
    if (path.find('/') == std::string::npos || path.find_first_not_of('/') == std::string::npos)
        return std::nullopt;
    return parent_path(path);
}

}  // namespace

Result<std::string> executable_path() {
    auto location = executable_location();
    if (!location) return std::move(location).error();
    if (!location->present)
        return Error{not_found, {"'" + location->path + "' was removed while the program ran"}};
    return std::move(location->path);
}

Result<std::string> program_dir() {
    if (auto location = executable_location()) {
        if (auto parent = parent_dir(location->path)) return *parent;
    }
    std::vector<char> buffer(4096);
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) return errno_error("获取当前目录失败, 权限不足或当前目录不存在");
        buffer.resize(buffer.size() * 2);
    }
    return std::string(buffer.data());
}
