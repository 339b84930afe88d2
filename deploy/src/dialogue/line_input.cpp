#include "dialogue/line_input.h"

#include "dialogue/terminal.h"
#include "util/utf8.h"

#include <unistd.h>

#include <cerrno>

namespace {

struct InputLine {
    std::string text;    // without its newline
    bool ended = false;  // the input ended before a newline came
};

// Byte by byte, so that nothing past the line is taken from an input shared with whatever reads
// it next (the shell, the next prompt). A read error is `failure` with the system's reason.
Result<InputLine> read_line(int fd, const char* failure) {
    InputLine line;
    while (true) {
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno_error(failure);
        if (n == 0) {
            line.ended = true;
            return line;
        }
        if (c == '\n') return line;
        line.text += c;
    }
}

}  // namespace

Result<std::string> read_terminal_line() {
    TRY_ASSIGN(PromptTerminal terminal, prompt_terminal());
    TRY_ASSIGN(InputLine line, read_line(terminal.fd, "cannot read from the terminal"));
    if (line.ended) return Error{"the terminal's input ended", {}};
    return std::move(line.text);
}

Result<std::string> read_input_line() {
    constexpr const char* unreadable = "error: unable to read user input";
    TRY_ASSIGN(InputLine line, read_line(STDIN_FILENO, unreadable));
    if (!is_valid_utf8(line.text)) return Error{unreadable, {"stream did not contain valid UTF-8"}};
    return std::move(line.text);
}
