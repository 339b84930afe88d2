/*
 * Turns text into a bounded unsigned number, one digit at a time, with no sign, space or prefix
 * accepted.
 */
#include "util/number.h"

namespace {

std::optional<unsigned> digit_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> parse_digits(std::string_view digits, unsigned base,
                                          std::uint64_t max) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    bool over = false;
    // The bound is tested before multiplying: with base 10 and max 65535, at value 6553 a next
    // digit 5 passes, as (65535 - 5) / 10 is 6553, while 6 gives 6552 and sets `over`.
    for (char c : digits) {
        auto digit = digit_value(c);
        if (!digit || *digit >= base) return std::nullopt;
        // Once past `max` the value is only checked for digits: no overflow, whatever the length.
        if (!over && (*digit > max || value > (max - *digit) / base)) over = true;
        if (!over) value = value * base + *digit;
    }
    if (over) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> parse_decimal(std::string_view digits, std::uint64_t max) {
    return parse_digits(digits, 10, max);
}
