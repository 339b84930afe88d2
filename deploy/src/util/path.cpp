/*
 * Handles paths purely as text, so they need not exist; only read_link asks the system.
 * parent_path drops trailing slashes and leaves the cut to split_path. The views split_path
 * returns point into the caller's text and must not outlive it, while join_path, parent_path and
 * read_link return strings of their own.
 */
#include "util/path.h"

#include <unistd.h>

#include <vector>

std::string join_path(std::string_view left, std::string_view component) {
    std::string joined(left);
    if (!joined.empty() && joined.back() != '/') joined += '/';
    joined += component;
    return joined;
}

SplitPath split_path(std::string_view path) {
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {{}, path};
    std::string_view directory = path.substr(0, slash);
    while (!directory.empty() && directory.back() == '/') directory.remove_suffix(1);
    // Only slashes stood before the name: for "//x" the last slash is at 1, the directory "/"
    // shrinks to nothing, and the path's first character supplies "/".
    if (directory.empty()) directory = path.substr(0, 1);  // the root
    return {directory, path.substr(slash + 1)};
}

std::string parent_path(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // A path of slashes alone arrives here as "/", whose directory is "/"; an empty path has no
    // directory and ends up as ".".
    std::string_view directory = split_path(path).directory;
    return directory.empty() ? std::string(".") : std::string(directory);
}

std::optional<std::string> read_link(const std::string& path) {
    // readlink cuts a longer target short without saying so: a target that fills the buffer may
    // have been cut, and is read again with more room.
    std::vector<char> buffer(4096);
    while (true) {
        ssize_t length = readlink(path.c_str(), buffer.data(), buffer.size());
        if (length < 0) return std::nullopt;
        if (static_cast<std::size_t>(length) < buffer.size())
            return std::string(buffer.data(), static_cast<std::size_t>(length));
        buffer.resize(buffer.size() * 2);
    }
}

bool is_plain_name(std::string_view text, std::string_view punctuation) {
    if (text.empty() || text == "." || text == "..") return false;
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  punctuation.find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}
