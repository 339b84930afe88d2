#include "settings/program_paths.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

std::string join_path(std::string_view left, std::string_view component) {
    std::string joined(left);
    if (!joined.empty() && joined.back() != '/') joined += '/';
    joined += component;
    return joined;
}

Result<std::string> executable_path() {
    std::vector<char> buffer(4096);
    while (true) {
        ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) return errno_error("/proc/self/exe");
        if (static_cast<std::size_t>(length) < buffer.size())
            return std::string(buffer.data(), length);
        buffer.resize(buffer.size() * 2);
    }
}

namespace {

// The parent of an absolute path, or nothing for "/" and for a name without any "/".
std::optional<std::string> parent_dir(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return std::nullopt;
    std::string parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    if (parent.empty()) {
        if (path.find_first_not_of('/') == std::string::npos) return std::nullopt;  // "/" itself
        return std::string("/");
    }
    return parent;
}

}  // namespace

Result<std::string> current_dir() {
    if (auto exe = executable_path()) {
        if (auto parent = parent_dir(*exe)) return *parent;
    }
    std::vector<char> buffer(4096);
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) return errno_error("获取当前目录失败, 权限不足或当前目录不存在");
        buffer.resize(buffer.size() * 2);
    }
    return std::string(buffer.data());
}
