#include "release/proxy_variable.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace {

// The schemes libcurl takes for a proxy (url.c's parse_proxy), in its lower case.
constexpr std::string_view proxy_schemes[] = {"http",    "https",  "socks",  "socks4",
                                              "socks4a", "socks5", "socks5h"};

struct UrlCleanup {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextCleanup {
    void operator()(char* text) const { curl_free(text); }
};

}  // namespace

const char* proxy_variable() {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        if (std::getenv(name) != nullptr) return name;
    return nullptr;
}

Status check_proxy_variable() {
    const char* name = proxy_variable();
    if (name == nullptr || *std::getenv(name) == '\0') return {};
    std::unique_ptr<CURLU, UrlCleanup> url(curl_url());
    if (!url) return Error{"Out of memory", {}};
    // As libcurl parses a proxy: any scheme, http:// when none is given.
    CURLUcode parsed = curl_url_set(url.get(), CURLUPART_URL, std::getenv(name),
                                    CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME);
    if (parsed != CURLUE_OK)
        return Error{fmt::format("{} is not an address libcurl can read", name),
                     {fmt::format("{} (in a user name or password, write @, /, ?, # and spaces "
                                  "as %40, %2F, %3F, %23 and %20)",
                                  curl_url_strerror(parsed))}};
    char* scheme_text = nullptr;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme_text, 0) != CURLUE_OK)
        return Error{"Out of memory", {}};
    std::unique_ptr<char, TextCleanup> scheme(scheme_text);
    std::string lower(scheme.get());
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (std::find(std::begin(proxy_schemes), std::end(proxy_schemes), lower) ==
        std::end(proxy_schemes))
        return Error{fmt::format("{} names a proxy scheme libcurl does not take", name),
                     {fmt::format("{}:// (it takes http, https, socks, socks4, socks4a, socks5 and "
                                  "socks5h)",
                                  lower)}};
    return {};
}
