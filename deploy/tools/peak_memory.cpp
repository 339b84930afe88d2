// peak-memory FILE PROGRAM [ARGS...]: runs PROGRAM as the child of this small process, writes the
// child's peak resident set size in KiB to FILE and ends as the child ended.
//
// A process's peak as the kernel counts it includes the memory of the process it was forked
// from: a test process that holds archives and replies would show its own size in every
// program it starts. Forked from this process instead, the program starts from a few pages.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s FILE PROGRAM [ARGS...]\n", argv[0]);
        return 2;
    }
    pid_t self = getpid();
    pid_t pid = fork();
    if (pid < 0) return 127;
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);   // a test that kills this process kills the program too
        if (getppid() != self) _exit(127);  // gone before the line above
        execv(argv[2], argv + 2);
        std::perror(argv[2]);
        _exit(127);
    }
    // The program's own signals reach it directly; this process only waits.
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
    }
    if (std::FILE* out = std::fopen(argv[1], "w")) {
        std::fprintf(out, "%ld\n", usage.ru_maxrss);
        std::fclose(out);
    }
    if (WIFSIGNALED(status)) {
        signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 127;
}
