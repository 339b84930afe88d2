#pragma once
// The columns text takes on a terminal, so that wide characters and the cursor line up, and the
// columns a terminal has.
#include <cstddef>
#include <string>
#include <string_view>

// Columns a code point takes: 2 for East Asian wide and fullwidth characters, 0 for combining
// marks, zero-width characters and control characters, 1 otherwise.
int code_point_width(char32_t code_point);

// Columns a UTF-8 text takes; each byte that is not part of valid UTF-8 counts one column.
std::size_t display_width(std::string_view text);

// The width in columns of the terminal open on `fd`; 80 when it is not a terminal.
std::size_t terminal_columns(int fd);
