/*
 * Replays text one code point at a time, tracking the cursor's row and column as a wrapping
 * terminal would.
 */
#include "dialogue/wrapping.h"

#include "util/text_width.h"
#include "util/utf8.h"

#include <algorithm>

WrappedPosition wrapped_position(std::string_view text, std::size_t columns, std::size_t width) {
    columns = std::max<std::size_t>(columns, 1);
    WrappedPosition at;
    std::size_t shown = 0;
    while (!text.empty() && shown < width) {
        if (text.front() == '\x1b') {
            std::size_t end = text.find('m');
            text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
            continue;
        }
        std::size_t length = 0;
        auto code_point = next_code_point(text, length);
        std::size_t cells =
            code_point ? static_cast<std::size_t>(code_point_width(*code_point)) : 1;
        // Drops just the bad byte, so the loop advances and decoding resumes at the next one.
        if (!code_point) length = 1;
        text.remove_prefix(length);
        // Skipped before the wrap check, so a combining mark after a full row starts no new row.
        if (cells == 0) continue;
        // A full row, or a wide character that does not fit in what is left of it: next row.
        if (at.column == columns || (at.column > 0 && at.column + cells > columns)) {
            ++at.row;
            at.column = 0;
        }
        // With `columns` 1, a wide character fills column 1 yet adds 2 to `shown`.
        at.column += std::min(cells, columns);
        shown += cells;
    }
    return at;
}
