#pragma once
// The columns text takes on a terminal, so that wide characters and the cursor line up, the
// columns a terminal has, and where text lands on one that wraps lines at its right edge. A
// character too wide for what is left of a row does not split: the terminal leaves the rest of
// the row empty and puts the character at the start of the next one.
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

// Columns a code point takes: 2 for East Asian wide and fullwidth characters, 0 for combining
// marks, zero-width characters and control characters, 1 otherwise.
int code_point_width(char32_t code_point);

// Columns a UTF-8 text takes; each byte that is not part of valid UTF-8 counts one column.
std::size_t display_width(std::string_view text);

// The width in columns of the terminal open on `fd`; 80 when it is not a terminal.
std::size_t terminal_columns(int fd);

struct WrappedPosition {
    std::size_t row = 0;
    // 0 to `columns`; `columns` means the row is full and the cursor waits to wrap.
    std::size_t column = 0;
};

// Where the cursor stands after the terminal has shown the first `width` columns of `text`
// (all of it by default), starting at the left edge of a terminal `columns` wide. Colour
// sequences (ESC … m) take no room; a byte that is not part of valid UTF-8 takes one column.
WrappedPosition wrapped_position(std::string_view text, std::size_t columns,
                                 std::size_t width = std::numeric_limits<std::size_t>::max());

// Terminal rows that `lines` (separated by "\n") take at `columns` cells a row, wrapped as
// wrapped_position places them; an empty line takes a row.
std::size_t rows_taken(std::string_view lines, std::size_t columns);
