#pragma once
// UTF-8, through libunistring: decoding code points one by one, encoding them, and checking a
// whole text.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The code point of the UTF-8 sequence at the front of `text` (which must not be empty), with
// `length` set to its bytes. Nothing when the sequence is broken or incomplete; `length` then
// counts the bytes that belong to the broken start, at least 1.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& length);

// True when `text` begins with the start of a valid UTF-8 sequence that the text cuts short.
bool is_cut_short_utf8(std::string_view text);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t code_point);

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);
