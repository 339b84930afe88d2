#include "archive/entry_name.h"

#include "util/utf8.h"

#include <algorithm>
#include <optional>

namespace {

constexpr std::uint16_t utf8_flag = 0x0800;

// Code page 437's characters for the bytes 0x80 to 0xFF; the bytes below are ASCII.
constexpr const char* cp437_high[128] = {
    "Ç", "ü", "é", "â", "ä", "à", "å", "ç", "ê", "ë", "è", "ï", "î", "ì", "Ä", "Å",
    "É", "æ", "Æ", "ô", "ö", "ò", "û", "ù", "ÿ", "Ö", "Ü", "¢", "£", "¥", "₧", "ƒ",
    "á", "í", "ó", "ú", "ñ", "Ñ", "ª", "º", "¿", "⌐", "¬", "½", "¼", "¡", "«", "»",
    "░", "▒", "▓", "│", "┤", "╡", "╢", "╖", "╕", "╣", "║", "╗", "╝", "╜", "╛", "┐",
    "└", "┴", "┬", "├", "─", "┼", "╞", "╟", "╚", "╔", "╩", "╦", "╠", "═", "╬", "╧",
    "╨", "╤", "╥", "╙", "╘", "╒", "╓", "╫", "╪", "┘", "┌", "█", "▄", "▌", "▐", "▀",
    "α", "ß", "Γ", "π", "Σ", "σ", "µ", "τ", "Φ", "Θ", "Ω", "δ", "∞", "φ", "ε", "∩",
    "≡", "±", "≥", "≤", "⌠", "⌡", "÷", "≈", "°", "∙", "·", "√", "ⁿ", "²", "■", "\u00a0",
};

// The well-formed UTF-8 sequence at the front of `text`, which starts with a byte of 0x80 or
// more: its length, and whether it is valid. When it is not, the length is that of its maximal
// subpart: the bytes that began a valid sequence until one could not go on, or the first byte
// alone (as the Unicode standard counts them, for one U+FFFD each).
std::size_t utf8_sequence(std::string_view text, bool& valid) {
    auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    // The bytes the sequence takes, and the range of its second byte, which rules out overlong
    // forms, surrogates and values past U+10FFFF.
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
    valid = false;
    if (length == 0) return 1;
    for (std::size_t i = 1; i < length; ++i) {
        bool fits = i < text.size() && byte(i) >= (i == 1 ? low : 0x80) &&
                    byte(i) <= (i == 1 ? high : 0xBF);
        if (!fits) return i;
    }
    valid = true;
    return length;
}

}  // namespace

std::string entry_name_text(std::string_view raw, std::uint16_t flags) {
    std::string text;
    text.reserve(raw.size());
    bool utf8 = (flags & utf8_flag) != 0;
    while (!raw.empty()) {
        auto byte = static_cast<unsigned char>(raw.front());
        std::size_t length = 1;
        if (byte == 0) {
            text += ' ';
        } else if (byte < 0x80) {
            text += raw.front();
        } else if (!utf8) {
            text += cp437_high[byte - 0x80];
        } else {
            bool valid = false;
            length = utf8_sequence(raw, valid);
            text += valid ? raw.substr(0, length) : "\uFFFD";
        }
        raw.remove_prefix(length);
    }
    return text;
}

namespace {

bool is_escaped(char32_t code_point) {
    return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F);
}

void append_hex(std::string& shown, std::string_view prefix, unsigned value) {
    constexpr const char* digits = "0123456789abcdef";
    shown += prefix;
    shown += digits[value >> 4 & 0xF];
    shown += digits[value & 0xF];
}

void append_escape(std::string& shown, char32_t code_point) {
    switch (code_point) {
        case '\t': shown += "\\t"; break;
        case '\n': shown += "\\n"; break;
        case '\r': shown += "\\r"; break;
        // A C1 control is one character, of two bytes in UTF-8.
        default: append_hex(shown, code_point >= 0x80 ? "\\u00" : "\\x", code_point); break;
    }
}

// Whether a backslash before `rest` would be read as the start of an escape.
bool escape_follows(std::string_view rest) {
    if (rest.empty()) return false;
    if (std::string_view("\\tnrxu").find(rest.front()) != std::string_view::npos) return true;
    std::size_t length = 0;
    std::optional<char32_t> code_point = next_code_point(rest, length);
    return !code_point || is_escaped(*code_point);
}

}  // namespace

std::string printable_text(std::string_view text) {
    // Most names are plain ASCII, shown as they are.
    bool plain = std::all_of(text.begin(), text.end(),
                             [](char c) { return c >= 0x20 && c < 0x7F && c != '\\'; });
    if (plain) return std::string(text);
    std::string shown;
    shown.reserve(text.size());
    while (!text.empty()) {
        std::size_t length = 0;
        std::optional<char32_t> code_point = next_code_point(text, length);
        if (!code_point) {
            for (char byte : text.substr(0, length))
                append_hex(shown, "\\x", static_cast<unsigned char>(byte));
        } else if (is_escaped(*code_point)) {
            append_escape(shown, *code_point);
        } else {
            shown += text.substr(0, length);
            if (*code_point == '\\' && escape_follows(text.substr(length))) shown += '\\';
        }
        text.remove_prefix(length);
    }
    return shown;
}
