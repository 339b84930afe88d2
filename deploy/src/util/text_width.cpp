/*
 * Measures text in terminal cells by decoding one code point at a time and adding up the widths.
 * wrapped_position does so while tracking row and column, and rows_taken applies it to each line.
 * Only wrapped_position skips colour sequences; display_width counts their printable characters.
 */
#include "util/text_width.h"

#include "util/utf8.h"

#include <algorithm>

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
            // Advances a single byte whatever length the decoder reported, so the cut-off
            // "\xE4\xB8" counts two columns.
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

WrappedPosition wrapped_position(std::string_view text, std::size_t columns, std::size_t width) {
    columns = std::max<std::size_t>(columns, 1);
    WrappedPosition at;
    std::size_t shown = 0;
    while (!text.empty() && shown < width) {
        if (text.front() == '\x1b') {
            // A sequence runs to the next "m"; without one, the rest of the text is skipped.
            std::size_t end = text.find('m');
            text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
            continue;
        }
        std::size_t length = 0;
        auto code_point = next_code_point(text, length);
        std::size_t cells =
            code_point ? static_cast<std::size_t>(code_point_width(*code_point)) : 1;
        if (!code_point) length = 1;
        text.remove_prefix(length);
        // Skipped before the wrap test, so a combining mark after a full row does not open a new
        // one.
        if (cells == 0) continue;
        // A full row, or a wide character that does not fit in what is left of it: next row.
        if (at.column == columns || (at.column > 0 && at.column + cells > columns)) {
            // With 10 columns and 9 used, a wide character needs 9 + 2 = 11, so it lands on the
            // next row and leaves the column at 2.
            ++at.row;
            at.column = 0;
        }
        at.column += std::min(cells, columns);
        shown += cells;
    }
    return at;
}

std::size_t rows_taken(std::string_view lines, std::size_t columns) {
    std::size_t rows = 0;
    while (true) {
        std::size_t end = lines.find('\n');
        rows += wrapped_position(lines.substr(0, end), columns).row + 1;
        if (end == std::string_view::npos) return rows;
        lines.remove_prefix(end + 1);
    }
}
