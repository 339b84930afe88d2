#pragma once
// Where the installer keeps its files: everything lies in the program directory, the directory
// that holds the running executable, whatever the working directory is.
#include "util/result.h"

#include <string>

// The running executable's absolute path as it is now, symbolic links resolved: what
// /proc/self/exe names, and after the file was replaced while the program ran (the kernel then
// names it "PATH (deleted)"), PATH, where the replacement now stands; without /proc, the name
// the program was started by (AT_EXECFN), made absolute. An error "Couldn't find the path of the
// running program" when neither can be read (each way's failure a cause), or when the file was
// removed and nothing stands in its place.
Result<std::string> executable_path();

// The program directory: the executable's parent (also once the file was removed while the
// program ran), else the working directory, else the error
// "获取当前目录失败, 权限不足或当前目录不存在" with the system's reason.
Result<std::string> program_dir();
