#include "util/user_info.h"

namespace {

constexpr std::string_view scheme_end = "://";

// The address from its "://" on, user information hidden.
void append_shown(std::string& shown, std::string_view from_scheme_end) {
    std::size_t at = from_scheme_end.rfind('@');
    if (at == std::string_view::npos) {
        shown += from_scheme_end;
        return;
    }
    shown += scheme_end;
    shown += "***";
    shown += from_scheme_end.substr(at);
}

bool ends_an_address(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\'' || c == '"';
}

}  // namespace

std::string address_shown(std::string_view address) {
    std::size_t start = address.find(scheme_end);
    if (start == std::string_view::npos) return std::string(address);
    std::string shown(address.substr(0, start));
    append_shown(shown, address.substr(start));
    return shown;
}

std::string without_user_info(std::string_view text) {
    std::string shown;
    while (true) {
        std::size_t start = text.find(scheme_end);
        if (start == std::string_view::npos) break;
        std::size_t end = start + scheme_end.size();
        while (end < text.size() && !ends_an_address(text[end])) ++end;
        shown += text.substr(0, start);
        append_shown(shown, text.substr(start, end - start));
        text.remove_prefix(end);
    }
    shown += text;
    return shown;
}
