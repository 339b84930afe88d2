#include "dialogue/line_input.h"

#include "util/utf8.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace {

struct InputLine {
    std::string text;    // without the byte that ended it
    char end = '\n';     // that byte: one of the line's ends
    bool ended = false;  // the input ended before any of them came
};

// Byte by byte, so that nothing past the line is taken from an input shared with whatever reads
// it next (the shell, the next prompt). A read error is `failure` with the system's reason.
Result<InputLine> read_line(int fd, std::string_view ends, const char* failure) {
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
        if (ends.find(c) != std::string_view::npos) {
            line.end = c;
            return line;
        }
        line.text += c;
    }
}

}  // namespace

Result<TerminalLine> read_terminal_line(RawTerminal& terminal) {
    constexpr std::string_view ends{"\n\r\x1b\x03", 4};
    std::string text;  // the parts before the cursor keys that ended them
    while (true) {
        TRY_ASSIGN(bool continued, terminal.wait_for_line());
        if (continued) return TerminalLine{"", TerminalLine::End::continued};
        TRY_ASSIGN(InputLine line, read_line(terminal.fd(), ends, "cannot read from the terminal"));
        if (line.ended) return Error{"the terminal's input ended", {}};
        text += line.text;
        if (line.end == '\x1b' && terminal.drop_key_sequence()) continue;
        TerminalLine::End end = line.end == '\x1b'   ? TerminalLine::End::escape
                                : line.end == '\x03' ? TerminalLine::End::interrupt
                                                     : TerminalLine::End::enter;
        return TerminalLine{std::move(text), end};
    }
}

Result<std::string> read_input_line() {
    constexpr const char* unreadable = "error: unable to read user input";
    std::string_view ends = isatty(STDIN_FILENO) ? "\n\r" : "\n";
    TRY_ASSIGN(InputLine line, read_line(STDIN_FILENO, ends, unreadable));
    if (!is_valid_utf8(line.text)) return Error{unreadable, {"stream did not contain valid UTF-8"}};
    return std::move(line.text);
}
