/*
 * Picks the descriptor for reading keys and the one for drawing separately, trying the standard
 * streams before /dev/tty, so redirecting one need not move the other.
 */
#include "dialogue/terminal.h"

#include "util/file_io.h"

#include <fcntl.h>
#include <unistd.h>

Result<PromptTerminal> prompt_terminal() {
    if (isatty(STDIN_FILENO)) return PromptTerminal{STDIN_FILENO, Fd()};
    TRY_ASSIGN(Fd tty,
               open_fd("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC,
                       "no terminal: standard input is not one and /dev/tty cannot be opened"));
    // Taken before the move hands the descriptor to `owned`; `fd` is usable only while `owned`
    // keeps it open.
    int fd = tty.get();
    return PromptTerminal{fd, std::move(tty)};
}

Status terminal_available() {
    TRY(prompt_terminal());
    return {};
}

int dialogue_output() {
    if (isatty(STDOUT_FILENO)) return STDOUT_FILENO;
    if (isatty(STDIN_FILENO)) {
        int flags = fcntl(STDIN_FILENO, F_GETFL);
        // Standard input may be a terminal opened read-only, as with `< /dev/tty`, where writing
        // fails.
        if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) return STDIN_FILENO;
    }
    // Opened once and kept for the rest of the run, which draws on it until its closing prompt.
    static Fd controlling_terminal(::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC));
    return controlling_terminal ? controlling_terminal.get() : STDOUT_FILENO;
}

Status write_output(std::string_view bytes) {
    if (!write_all(dialogue_output(), bytes)) return errno_error("cannot write to the terminal");
    return {};
}
