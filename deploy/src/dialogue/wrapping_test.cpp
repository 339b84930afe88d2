#include "dialogue/wrapping.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
    const char* text;
    std::size_t columns;
    std::size_t width;  // columns of text shown; npos for all
    std::size_t row, column;
};

TEST(Wrapping, WideCharactersNeverSplitAcrossTheEdge) {
    constexpr std::size_t all = std::string::npos;
    const Case cases[] = {
        {"", 10, all, 0, 0},
        {"abc", 10, all, 0, 3},
        {"abcdefghij", 10, all, 0, 10},  // full: waiting to wrap
        {"abcdefghijk", 10, all, 1, 1},
        // Nine narrow cells leave one: the wide character goes whole to the next row.
        {"abcdefghi中", 10, all, 1, 2},
        {"abcdefghi中x", 10, 9, 0, 9},
        {"abcdefgh中", 10, all, 0, 10},
        {"中中中中中", 10, all, 0, 10},
        {"a中中中中中", 10, all, 1, 2},
        {"\x1b[32m?\x1b[0m 中", 4, all, 0, 4},  // colour sequences take no room
        {"e\xCC\x81", 10, all, 0, 1},           // a combining mark stays with its letter
        {"\xFF\xFE", 10, all, 0, 2},            // broken bytes: one column each
        {"中", 1, all, 0, 1},                   // wider than the terminal: one row each
    };
    for (const auto& c : cases) {
        WrappedPosition at = wrapped_position(c.text, c.columns, c.width);
        EXPECT_EQ(at.row, c.row) << c.text << " at " << c.columns;
        EXPECT_EQ(at.column, c.column) << c.text << " at " << c.columns;
    }
}

}  // namespace
