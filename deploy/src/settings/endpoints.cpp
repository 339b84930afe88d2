#include "settings/endpoints.h"

#include "util/number.h"
#include "util/path.h"
#include "util/user_info.h"

#include <fmt/format.h>

#include <cstdlib>

bool is_https_base_url(std::string_view text) {
    constexpr std::string_view scheme = "https://";
    if (!text.starts_with(scheme)) return false;
    std::string_view rest = text.substr(scheme.size());
    std::string_view host = rest.substr(0, rest.find('/'));
    if (host.empty() || text.ends_with('/')) return false;
    for (char c : rest) {
        auto byte = static_cast<unsigned char>(c);
        // Callers append paths to this text, and after a "?" or "#" they would land in the query
        // or fragment. The byte limits refuse spaces, control characters and everything beyond
        // ASCII.
        if (byte <= 0x20 || byte >= 0x7F || c == '?' || c == '#' || c == '\\') return false;
    }
    return true;
}

namespace {

bool is_account_name(std::string_view text) {
    return is_plain_name(text);
}

// The variable's value when set and valid, the built-in value when unset. A refused value is shown
// without the user information of an address.
Result<std::string> setting(const char* variable, const char* built_in,
                            bool (*valid)(std::string_view), const char* expected) {
    const char* value = std::getenv(variable);
    if (value == nullptr) return std::string(built_in);
    if (!valid(value))
        return Error{fmt::format("{} must be {}", variable, expected), {address_shown(value)}};
    return std::string(value);
}

}  // namespace

Result<Endpoints> endpoints() {
    constexpr const char* base = "an https:// address without a trailing \"/\"";
    Endpoints service;
    TRY_ASSIGN(service.lookup_base_url, setting("KESTRIX_LOOKUP_BASE_URL", KESTRIX_LOOKUP_BASE_URL,
                                                is_https_base_url, base));
    TRY_ASSIGN(service.repository_owner,
               setting("KESTRIX_REPOSITORY_OWNER", KESTRIX_REPOSITORY_OWNER, is_account_name,
                       "a plain account name"));
    TRY_ASSIGN(
        service.download_base_url,
        setting("KESTRIX_DOWNLOAD_BASE_URL", KESTRIX_DOWNLOAD_BASE_URL, is_https_base_url, base));
    return service;
}

Result<std::chrono::seconds> stall_interval() {
    const char* value = std::getenv("KESTRIX_STALL_SECONDS");
    if (value == nullptr) return default_stall_interval;
    constexpr auto longest = longest_stall_interval.count();
    // The upper limit is handed to the parser; the lower one is checked below, because "000" is a
    // number but gives 0.
    auto seconds = parse_decimal(value, static_cast<std::uint64_t>(longest));
    if (!seconds || *seconds < 1) {
        return Error{
            fmt::format("KESTRIX_STALL_SECONDS must be a whole number of seconds from 1 to {}",
                        longest),
            {value}};
    }
    return std::chrono::seconds(*seconds);
}
