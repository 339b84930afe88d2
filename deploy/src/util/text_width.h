#pragma once
// UTF-8 code points and the columns they take on a terminal, so that wide characters and the
// cursor line up.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The code point of the UTF-8 sequence at the front of `text` (which must not be empty), with
// `length` set to its bytes. Nothing when the sequence is broken or incomplete; `length` then
// counts the bytes that belong to the broken start, at least 1.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& length);

// Bytes a UTF-8 sequence with this lead byte has; 0 when the byte cannot start one.
std::size_t utf8_sequence_length(unsigned char lead);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t code_point);

// Columns a code point takes: 2 for East Asian wide and fullwidth characters, 0 for combining
// marks, zero-width characters and control characters, 1 otherwise.
int code_point_width(char32_t code_point);

// Columns a UTF-8 text takes; each byte that is not part of valid UTF-8 counts one column.
std::size_t display_width(std::string_view text);
