/*
 * Turns raw terminal input into one key at a time, together with the number of bytes that key
 * used, so that the caller can drop them and decode the rest. decode_key sorts by the first byte:
 * control bytes and ASCII are settled at once, ESC leads to the escape decoders, and bytes from
 * 0x80 up go to the UTF-8 decoder. No state is kept between calls. An empty result means that the
 * bytes are only the start of a key; once `more_may_follow` is false, any non-empty input yields a
 * key, if only an unknown one.
 */
#include "dialogue/keys.h"

#include "util/utf8.h"

#include <algorithm>
#include <array>

namespace {

constexpr unsigned char esc = 0x1b;

// `character` stays 0 except for character and control keys.
DecodedKey taken(KeyCode code, std::size_t length, bool modified = false, char32_t character = 0) {
    return DecodedKey{Key{code, character, modified}, length};
}

std::optional<DecodedKey> decode_utf8(std::string_view bytes, bool more_may_follow) {
    std::size_t length = 0;
    std::optional<char32_t> code_point = next_code_point(bytes, length);
    bool cut_short = is_cut_short_utf8(bytes);
    // The first two bytes of 是 (E6 98 AF) wait here for the third; if nothing more can come, they
    // become an unknown key.
    if (!code_point && cut_short && more_may_follow) return std::nullopt;
    if (!code_point || *code_point <= 0x9F) return taken(KeyCode::unknown, length);  // C1 too
    return taken(KeyCode::character, length, false, *code_point);
}

// Numeric parameters of a CSI sequence, "1;5" → {1, 5}; an empty parameter counts as 1.
std::array<unsigned, 2> csi_parameters(std::string_view text) {
    // With 1 as the default, a bare ESC [ A reads as key number 1 without modifiers.
    std::array<unsigned, 2> values{1, 1};
    std::size_t index = 0;
    unsigned value = 0;
    bool any = false;
    for (char c : text) {
        if (c == ';') {
            // Parameters after the second are read over and dropped.
            if (index < 2 && any) values[index] = value;
            ++index;
            value = 0;
            any = false;
        } else {
            // The cap keeps a long run of digits from overflowing. Both callers let only digits
            // and semicolons through, so the subtraction stays within 0 to 9.
            value = std::min(value * 10 + static_cast<unsigned>(c - '0'), 100000u);
            any = true;
        }
    }
    // The last parameter has no semicolon after it to store it.
    if (index < 2 && any) values[index] = value;
    return values;
}

std::optional<KeyCode> letter_key(char final) {
    switch (final) {
        case 'A': return KeyCode::up;
        case 'B': return KeyCode::down;
        case 'C': return KeyCode::right;
        case 'D': return KeyCode::left;
        case 'H': return KeyCode::home;
        case 'F': return KeyCode::end;
        default: return std::nullopt;
    }
}

std::optional<KeyCode> tilde_key(unsigned number) {
    switch (number) {
        case 1:
        case 7: return KeyCode::home;
        case 4:
        case 8: return KeyCode::end;
        case 3: return KeyCode::delete_key;
        case 5: return KeyCode::page_up;
        case 6: return KeyCode::page_down;
        default: return std::nullopt;
    }
}

// ESC [ parameters intermediates final.
std::optional<DecodedKey> decode_csi(std::string_view bytes, bool more_may_follow) {
    if (bytes.size() >= 3 && bytes[2] == '[') {  // the Linux console's F1 to F5: ESC [ [ A..E
        if (bytes.size() == 3) {
            if (more_may_follow) return std::nullopt;
            return taken(KeyCode::unknown, 3);
        }
        // The letter is consumed too, or it would be decoded next as typed text.
        return taken(KeyCode::unknown, 4);
    }
    std::size_t i = 2;
    while (i < bytes.size() && bytes[i] >= 0x30 && bytes[i] <= 0x3F) ++i;
    std::size_t parameters_end = i;
    while (i < bytes.size() && bytes[i] >= 0x20 && bytes[i] <= 0x2F) ++i;
    if (i == bytes.size()) {
        if (more_may_follow) return std::nullopt;
        if (bytes.size() == 2) return taken(KeyCode::character, 2, true, U'[');  // Alt+[
        return taken(KeyCode::unknown, i);
    }
    char final = bytes[i];
    // The offending byte is not counted, so it is decoded afresh: in ESC [ 1 ESC the first three
    // bytes are one unknown key and the second ESC starts the next.
    if (final < 0x40 || final > 0x7E) return taken(KeyCode::unknown, i);  // broken off
    std::size_t length = i + 1;
    std::string_view parameters = bytes.substr(2, parameters_end - 2);
    bool plain_parameters = std::all_of(parameters.begin(), parameters.end(),
                                        [](char c) { return (c >= '0' && c <= '9') || c == ';'; });
    // Sequences with private markers such as "?" or with intermediate bytes are swallowed whole,
    // so no part of them shows up as text.
    if (!plain_parameters || parameters_end != i) return taken(KeyCode::unknown, length);
    auto [number, modifiers] = csi_parameters(parameters);
    // A modifier value of 1 means none held: ESC [ 3 ; 5 ~ gives number 3 and modifiers 5, a
    // modified delete of 6 bytes.
    bool modified = modifiers > 1;
    if (final == '~') {
        if (auto code = tilde_key(number)) return taken(*code, length, modified);
        return taken(KeyCode::unknown, length);
    }
    if (final == 'Z') return taken(KeyCode::tab, length, true);  // Shift+Tab
    // ESC [ 1 ; 5 A is a modified up, but ESC [ 2 A is unknown.
    if (auto code = letter_key(final); code && number == 1) return taken(*code, length, modified);
    return taken(KeyCode::unknown, length);
}

// ESC O [modifier digits] final: arrows and Home/End in the terminal's application mode.
std::optional<DecodedKey> decode_ss3(std::string_view bytes, bool more_may_follow) {
    std::size_t i = 2;
    while (i < bytes.size() && bytes[i] >= '0' && bytes[i] <= '9') ++i;
    if (i == bytes.size()) {
        if (more_may_follow) return std::nullopt;
        if (bytes.size() == 2) return taken(KeyCode::character, 2, true, U'O');  // Alt+O
        return taken(KeyCode::unknown, i);
    }
    char final = bytes[i];
    if (final < 0x40 || final > 0x7E) return taken(KeyCode::unknown, i);
    // Here the single number is the modifier itself: ESC O 5 A is a modified up of 4 bytes.
    bool modified = i > 2 && csi_parameters(bytes.substr(2, i - 2))[0] > 1;
    if (final == 'M') return taken(KeyCode::enter, i + 1, modified);  // keypad Enter
    if (auto code = letter_key(final)) return taken(*code, i + 1, modified);
    return taken(KeyCode::unknown, i + 1);
}

std::optional<DecodedKey> decode_escape(std::string_view bytes, bool more_may_follow) {
    if (bytes.size() == 1) {
        // A lone ESC may be the Escape key or the start of a sequence; only the absence of further
        // bytes decides.
        if (more_may_follow) return std::nullopt;
        return taken(KeyCode::escape, 1);
    }
    if (bytes[1] == '[') return decode_csi(bytes, more_may_follow);
    if (bytes[1] == 'O') return decode_ss3(bytes, more_may_follow);
    // Only the first ESC is taken, so ESC ESC [ A gives Escape and then up.
    if (static_cast<unsigned char>(bytes[1]) == esc) return taken(KeyCode::escape, 1);
    // ESC before any other key is that key with Alt held.
    auto inner = decode_key(bytes.substr(1), more_may_follow);
    if (!inner) return std::nullopt;
    inner->key.modified = true;
    // Counts the leading ESC: Alt with é (C3 A9) is 3 bytes.
    inner->length += 1;
    return inner;
}

}  // namespace

std::optional<DecodedKey> decode_key(std::string_view bytes, bool more_may_follow) {
    if (bytes.empty()) return std::nullopt;
    auto first = static_cast<unsigned char>(bytes[0]);
    if (first == esc) return decode_escape(bytes, more_may_follow);
    if (first == '\r' || first == '\n') return taken(KeyCode::enter, 1);
    if (first == 3) return taken(KeyCode::interrupt, 1);
    if (first == '\t') return taken(KeyCode::tab, 1);
    if (first == 0x7F || first == 0x08) return taken(KeyCode::backspace, 1);
    // Maps 1 to 'a' and 21 to 'u'. Enter, interrupt, tab and backspace lie in the same range, so
    // their tests must come first.
    if (first >= 1 && first <= 26) return taken(KeyCode::control, 1, false, U'a' + first - 1);
    // What is left here is 0 and 0x1C to 0x1F.
    if (first < 0x20) return taken(KeyCode::unknown, 1);
    if (first < 0x80) return taken(KeyCode::character, 1, false, first);
    return decode_utf8(bytes, more_may_follow);
}
