#pragma once
// Where text lands on a terminal that wraps lines at its right edge. A character too wide for
// what is left of a row does not split: the terminal leaves the rest of the row empty and puts
// the character at the start of the next one.
#include <cstddef>
#include <limits>
#include <string_view>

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
