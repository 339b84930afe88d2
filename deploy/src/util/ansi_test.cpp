/*
 * Checks which TERM and NO_COLOR values allow colour and cursor movement, and that stripping
 * removes style sequences while leaving other escapes and plain text as they were.
 */
#include "util/ansi.h"

#include <gtest/gtest.h>

namespace {

TEST(TerminalLook, ColourAndCursorMovementOnlyWhereTheTerminalTakesThem) {
    EXPECT_TRUE(colour_wanted("xterm-256color", nullptr));
    EXPECT_FALSE(colour_wanted("dumb", nullptr));
    EXPECT_FALSE(colour_wanted(nullptr, nullptr));
    EXPECT_FALSE(colour_wanted("", nullptr));
    EXPECT_FALSE(colour_wanted("xterm", ""));  // NO_COLOR set, whatever its value
    EXPECT_FALSE(colour_wanted("xterm", "1"));

    EXPECT_TRUE(cursor_movement_wanted("xterm"));
    // An unset TERM parts the two answers: no colour, yet cursor movement stays on.
    EXPECT_TRUE(cursor_movement_wanted(nullptr));
    EXPECT_FALSE(cursor_movement_wanted("dumb"));
}

TEST(TerminalLook, StylesAreTakenOutAndNothingElse) {
    const std::pair<std::string, std::string> cases[] = {
        {"\x1b[32m?\x1b[0m \x1b[1m端口\x1b[0m", "? 端口"},
        {"plain", "plain"},
        {"\x1b[1;36mx\x1b[m", "x"},
        {"\x1b[2Aup\x1b[J", "\x1b[2Aup\x1b[J"},  // cursor movement is no style
        {"cut \x1b[3", "cut \x1b[3"},
    };
    // PrintToString writes the escape bytes out visibly, so a failing case does not style the
    // terminal it is reported on.
    for (const auto& [styled, plain] : cases)
        EXPECT_EQ(without_styles(styled), plain) << testing::PrintToString(styled);
}

}  // namespace
