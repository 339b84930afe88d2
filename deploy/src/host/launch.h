#pragma once
// Starting the installed service as a process of its own, left running when the installer ends.
#include "util/result.h"

#include <cstdint>
#include <string>

// Logs "文件全路径: PATH", then runs PATH directly (no shell, no search) with the command line
// PATH, "-p", PORT and the installer's environment, working directory, standard streams, process
// group and terminal. The service gets no descriptor besides 0, 1 and 2. Returns once the new
// process runs the executable; a failure to get that far (missing, not executable, not a
// program) is the error "运行 PATH 失败, 请尝试手动运行". The process is never waited for,
// signalled or collected.
Status start_process(const std::string& path, std::uint16_t port);
