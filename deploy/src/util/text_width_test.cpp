#include "util/text_width.h"

#include "util/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TextWidth, ColumnsOnTheTerminal) {
    struct Case {
        const char* text;
        std::size_t columns;
    };
    const Case cases[] = {
        {"", 0},
        {"port 9527", 9},
        {"中文", 4},
        {"请输入端口号? (默认使用 9527)", 29},
        {"↑↓ 移动, 回车确定 ✅, 输入以筛选", 32},  // arrows narrow, the check mark wide
        {"e\xCC\x81", 1},                         // e + combining acute accent
        {"한국어", 6},
        {"ｶﾀｶﾅ", 4},  // halfwidth katakana
        {"ＡＢ", 4},  // fullwidth Latin
        {"😀", 2},
        {"a\xE2\x80\x8B"
         "b",
         2},              // zero-width space
        {"\xFF\xFE", 2},  // broken bytes: one column each
        {"\xE4\xB8", 2},  // a cut-off character
        {"tab\t", 3},     // control characters take nothing
        // Beyond the scripts the dialogue shows: Devanagari and Tibetan combining marks, Yi,
        // Tangut, newer emoji, variation selectors, a Hangul syllable built from Jamo.
        {"क्षि", 3},  // the virama takes nothing, the vowel sign one column
        {"\xE0\xBD\x80\xE0\xBE\xB2", 1},
        {"ꀀ", 2},
        {"𗀀", 2},
        {"🫠", 2},
        {"a\xEF\xB8\x8F", 1},
        {"\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8", 2},
    };
    for (const auto& c : cases) EXPECT_EQ(display_width(c.text), c.columns) << c.text;
}

TEST(TextWidth, CodePointsRoundTripAndBrokenSequencesAreRefused) {
    for (char32_t c : {U'a', U'\u00E9', U'\u4E2D', U'\U0001F600', U'\U0010FFFF'}) {
        std::string bytes;
        append_utf8(bytes, c);
        std::size_t length = 0;
        EXPECT_EQ(next_code_point(bytes, length), c);
        EXPECT_EQ(length, bytes.size());
    }
    struct Broken {
        const char* bytes;
        std::size_t length;
    };
    const Broken broken[] = {
        {"\xC0\x80", 1},          // overlong lead byte
        {"\xE0\x80\x80", 3},      // overlong three-byte form
        {"\xED\xA0\x80", 3},      // surrogate
        {"\xF4\x90\x80\x80", 4},  // beyond U+10FFFF
        {"\xE4\xB8", 2},          // cut off
        {"\xE4"
         "a",
         1},  // continuation missing
        {"\x80", 1},
    };
    for (const auto& b : broken) {
        std::size_t length = 0;
        EXPECT_EQ(next_code_point(b.bytes, length), std::nullopt) << b.bytes;
        EXPECT_EQ(length, b.length) << b.bytes;
    }
}

struct WrapCase {
    const char* text;
    std::size_t columns;
    std::size_t width;  // columns of text shown; npos for all
    std::size_t row, column;
};

TEST(Wrapping, WideCharactersNeverSplitAcrossTheEdge) {
    constexpr std::size_t all = std::string::npos;
    const WrapCase cases[] = {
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

TEST(Wrapping, RowsTakenByLines) {
    EXPECT_EQ(rows_taken("abc\n\x1b[32mde\x1b[0m", 80), 2u);
    EXPECT_EQ(rows_taken(std::string(81, 'x') + "\n" + std::string(80, 'y'), 80), 3u);
    EXPECT_EQ(rows_taken("\n", 80), 2u);
    // A wide character that does not fit at the edge starts the next row, taking one more.
    EXPECT_EQ(rows_taken(std::string(79, 'x') + "中" + std::string(79, 'y'), 80), 3u);
}

}  // namespace
