/*
 * Decides from the values of TERM and NO_COLOR what a terminal is sent, and strips styles from
 * text that already carries them. The functions keep no state and leave reading the environment to
 * their caller.
 */
#include "util/ansi.h"

#include <cstring>

bool colour_wanted(const char* term, const char* no_color) {
    if (no_color != nullptr) return false;
    if (term == nullptr || *term == '\0') return false;
    return std::strcmp(term, "dumb") != 0;
}

bool cursor_movement_wanted(const char* term) {
    return term == nullptr || std::strcmp(term, "dumb") != 0;
}

std::string without_styles(std::string_view text) {
    std::string plain;
    while (!text.empty()) {
        std::size_t escape = text.find("\x1b[");
        plain += text.substr(0, escape);
        if (escape == std::string_view::npos) break;
        std::size_t end = text.find_first_not_of("0123456789;", escape + 2);
        if (end == std::string_view::npos || text[end] != 'm') {  // not a style: kept
            // Only the two bytes of the introducer are copied and the scan resumes right behind
            // them, so a sequence cut off by the end of the text survives whole.
            plain += text.substr(escape, 2);
            text.remove_prefix(escape + 2);
            continue;
        }
        text.remove_prefix(end + 1);
    }
    return plain;
}
