#pragma once
// Starting the installed service as a process of its own, left running when the installer ends.
#include "util/result.h"

#include <cstdint>
#include <string>

// The process group the service starts in.
enum class ServiceGroup {
    installers,  // the installer's own, as a program started from a shell
    // A group of its own in the same session, on the same terminal: the terminal's Ctrl+C and
    // hang-up reach the installer's group, the one in the terminal's foreground, and not the
    // service, while the installer still waits at its closing prompt.
    own,
};

// Logs "文件全路径: PATH", then runs PATH directly (no shell, no search) with the command line
// PATH, "-p", PORT and the installer's environment, working directory, standard streams and
// terminal, in the process group `group` says. The service gets no descriptor besides 0, 1 and
// 2, and the signal dispositions and mask the installer was started with (host/signals). Returns
// once the new process runs the executable; a failure to get that far (missing, not executable,
// not a program) is the error "运行 PATH 失败, 请尝试手动运行". The process is never waited for,
// signalled or collected.
Status start_process(const std::string& path, std::uint16_t port, ServiceGroup group);
