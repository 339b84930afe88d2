#include "archive/entry_name.h"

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

}  // namespace

std::string entry_name_text(std::string_view raw, std::uint16_t flags) {
    std::string text;
    text.reserve(raw.size());
    bool utf8 = (flags & utf8_flag) != 0;
    for (char c : raw) {
        auto byte = static_cast<unsigned char>(c);
        if (byte == 0)
            text += ' ';
        else if (byte < 0x80 || utf8)
            text += c;
        else
            text += cp437_high[byte - 0x80];
    }
    return text;
}
