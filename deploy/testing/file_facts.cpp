/*
 * Answers questions about paths in forms the tests can compare directly. The three status queries
 * share one lstat helper, so a failed lstat gives 0 for each of them; names_in and canonical_path
 * throw std::filesystem::filesystem_error instead when the path is missing.
 */
#include "file_facts.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

namespace {

struct stat status_of(const std::string& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) status = {};
    return status;
}

}  // namespace

ino_t inode_of(const std::string& path) {
    return status_of(path).st_ino;
}

std::uint64_t size_of(const std::string& path) {
    return static_cast<std::uint64_t>(status_of(path).st_size);
}

mode_t mode_of(const std::string& path) {
    // The mask drops the file type: a regular file with st_mode 0100644 gives 0644.
    return status_of(path).st_mode & 07777;
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

std::string canonical_path(const std::string& path) {
    return std::filesystem::canonical(path);
}
