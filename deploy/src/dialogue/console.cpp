#include "dialogue/console.h"

#include "util/utf8.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

std::optional<std::string> read_input_line(std::string& error) {
    std::string line;
    // Byte by byte, so that nothing past the line is taken from a shared input.
    while (true) {
        char c;
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = std::strerror(errno);
            return std::nullopt;
        }
        if (n == 0 || c == '\n') break;
        line += c;
    }
    if (!is_valid_utf8(line)) {
        error = "stream did not contain valid UTF-8";
        return std::nullopt;
    }
    return line;
}
