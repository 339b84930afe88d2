#include "util/text_width.h"

#include "util/utf8.h"

#include <sys/ioctl.h>
#include <uniwidth.h>

int code_point_width(char32_t c) {
    // libunistring calls control characters unprintable (-1); they take no columns either.
    int width = uc_width(c, "UTF-8");
    return width < 0 ? 0 : width;
}

std::size_t display_width(std::string_view text) {
    std::size_t width = 0;
    while (!text.empty()) {
        std::size_t length = 0;
        if (auto code_point = next_code_point(text, length)) {
            width += code_point_width(*code_point);
            text.remove_prefix(length);
        } else {
            width += 1;
            text.remove_prefix(1);
        }
    }
    return width;
}

std::size_t terminal_columns(int fd) {
    winsize size{};
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}
