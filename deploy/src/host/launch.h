#pragma once
// Starting the installed service as a process of its own, left running when the installer ends.
#include "util/result.h"

#include <cstdint>
#include <string>

// Logs "文件全路径: PATH", then runs PATH directly (no shell, no search) with the command line
// PATH, "-p", PORT and the installer's environment, working directory and standard streams. When
// the installer has a controlling terminal, the service starts in a session of its own, without
// one: no hang-up, terminal signal or job-control stop of that terminal can reach it, and it
// outlives the terminal and whoever leads its session. Its standard descriptors that are a
// terminal are then replaced: input by /dev/null, output and error by `output_file`, opened for
// appending (logged as "服务输出写入: FILE"), which the service can still write to once the
// terminal is gone. Without a controlling terminal (cron, systemd, a fleet's remote command) it
// stays in the installer's process group, with the standard streams unchanged. The service gets
// no descriptor besides 0, 1 and 2, and the signal dispositions and mask the installer was started
// with (host/signals). Returns once the new process runs the executable; a failure to get that far
// (missing, not executable, not a program) is the error "运行 PATH 失败, 请尝试手动运行". The
// process is never waited for, signalled or collected.
Status start_process(const std::string& path, std::uint16_t port, const std::string& output_file);
