#pragma once
// What the tests look at on disk after a run: a file's identity, size and permission bits, and
// the names in a directory.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// Each looks at the path itself, not at a symbolic link's target; 0 where nothing is there.
ino_t inode_of(const std::string& path);  // a rewritten file is a new inode
std::uint64_t size_of(const std::string& path);
mode_t mode_of(const std::string& path);  // the permission bits, 07777 at the most

// The path with every symbolic link and "." or ".." resolved.
std::string canonical_path(const std::string& path);

// The names in `dir`, sorted.
std::vector<std::string> names_in(const std::string& dir);
