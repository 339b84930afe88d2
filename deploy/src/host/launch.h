#pragma once
// Starting the installed service as a process of its own, left running when the installer ends.
#include <cstdint>
#include <string>

// Logs "文件全路径: PATH", then runs PATH directly (no shell, no search) with the command line
// PATH, "-p", PORT and the installer's environment, working directory, standard streams, process
// group and terminal. The service gets no descriptor besides 0, 1 and 2. Returns once the new
// process runs the executable; a failure to get that far (missing, not executable, not a
// program) is a fatal stop. The process is never waited for, signalled or collected.
void start_process(const std::string& path, std::uint16_t port);
