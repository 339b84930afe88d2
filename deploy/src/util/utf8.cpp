/*
 * Wraps libunistring's UTF-8 functions, turning their numeric or pointer results into optionals,
 * booleans and appended bytes.
 */
#include "util/utf8.h"

#include <unistr.h>

#include <cstdint>

bool is_cut_short_utf8(std::string_view text) {
    ucs4_t code_point;
    // The decoder returns -2 for an incomplete sequence and -1 for an invalid one. It needs at
    // least one byte, so emptiness is tested first.
    return !text.empty() &&
           u8_mbtoucr(&code_point, reinterpret_cast<const std::uint8_t*>(text.data()),
                      text.size()) == -2;
}

std::optional<char32_t> next_code_point(std::string_view text, std::size_t& length) {
    auto bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    ucs4_t code_point;
    int taken = u8_mbtoucr(&code_point, bytes, text.size());
    if (taken > 0) {
        length = static_cast<std::size_t>(taken);
        return code_point;
    }
    // The broken start: the bytes that cannot be the beginning of another character.
    length = static_cast<std::size_t>(u8_mbtouc(&code_point, bytes, text.size()));
    return std::nullopt;
}

void append_utf8(std::string& out, char32_t code_point) {
    std::uint8_t bytes[6];
    int length = u8_uctomb(bytes, code_point, sizeof bytes);
    // The length is negative for a value UTF-8 cannot encode, such as a surrogate; out then stays
    // unchanged.
    if (length > 0) out.append(reinterpret_cast<const char*>(bytes), length);
}

bool is_valid_utf8(std::string_view text) {
    return u8_check(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()) == nullptr;
}
