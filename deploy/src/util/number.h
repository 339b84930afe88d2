#pragma once
// Whole numbers read from text that people type or files hold: digits only, checked against a
// bound, never overflowing however many digits there are.
#include <cstdint>
#include <optional>
#include <string_view>

// The value of `digits` in `base` (2 to 16, either letter case), when there is at least one digit,
// every character is a digit of that base and the value is at most `max`. Leading zeros are fine.
std::optional<std::uint64_t> parse_digits(std::string_view digits, unsigned base,
                                          std::uint64_t max);

// parse_digits in base 10.
std::optional<std::uint64_t> parse_decimal(std::string_view digits, std::uint64_t max);
