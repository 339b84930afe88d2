/*
 * Runs parse_digits over a table of texts, bases and bounds, where an empty optional marks a text
 * to be refused, and then tries parse_decimal once.
 */
#include "util/number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace {

TEST(ParseDigits, AcceptsDigitsOfTheBaseUpToTheBound) {
    // The largest 64-bit value as bound: 18446744073709551615 just fits, and the text one higher
    // must be refused rather than wrap to 0.
    constexpr std::uint64_t none = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::string text;
        unsigned base;
        std::uint64_t max;
        std::optional<std::uint64_t> value;
    };
    const Case cases[] = {
        {"0", 10, 65535, 0},
        {"65535", 10, 65535, 65535},
        {"65536", 10, 65535, std::nullopt},
        {std::string(20, '0') + "80", 10, 65535, 80},     // leading zeros, however many
        {std::string(40, '9'), 10, 65535, std::nullopt},  // far past the bound, no overflow
        {"18446744073709551615", 10, none, none},
        {"18446744073709551616", 10, none, std::nullopt},
        {"", 10, 65535, std::nullopt},
        {"+80", 10, 65535, std::nullopt},
        {" 80", 10, 65535, std::nullopt},
        {"8a", 10, 65535, std::nullopt},
        {"ffFF", 16, 65535, 65535},
        {"777", 8, 65535, 511},
        {"8", 8, 65535, std::nullopt},
        {"101", 2, 65535, 5},
        {"2", 2, 65535, std::nullopt},
    };
    for (const Case& c : cases) {
        // All cases share one expectation, so the trace tells which text and base failed.
        SCOPED_TRACE(c.text + " base " + std::to_string(c.base));
        EXPECT_EQ(parse_digits(c.text, c.base, c.max), c.value);
    }
    // A leading zero does not switch the base to octal.
    EXPECT_EQ(parse_decimal("0009527", 65535), 9527u);
}

}  // namespace
