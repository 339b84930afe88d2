#include "release/lookup.h"

#include "release/http.h"
#include "settings/config.h"
#include "settings/endpoints.h"
#include "settings/storage_config.h"
#include "util/path.h"
#include "util/static_text.h"
#include "util/user_info.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>

namespace {

// The rule as one JSON object: its own members here, then the settings file's keys. The patterns
// are built from the punctuation is_version_name and the account-name rule take, and written
// beside is_https_base_url, so the role checks with the installer's own rules.
constexpr std::string_view lookup_rule_members =
    "kestrix-deploy lookup rule: {"
    "\"lookup_base_url\": \"" KESTRIX_LOOKUP_BASE_URL
    "\", "
    "\"repository_owner\": \"" KESTRIX_REPOSITORY_OWNER
    "\", "
    "\"path\": \"/v1/package/gh/{owner}/kestrix-backend\", "
    "\"base_url_pattern\": \"" KESTRIX_HTTPS_BASE_URL_JSON_PATTERN
    "\", "
    "\"owner_pattern\": \"" KESTRIX_PLAIN_NAME_JSON_PATTERN(KESTRIX_ACCOUNT_PUNCTUATION)
    "\", "
    "\"version_pattern\": \"" KESTRIX_PLAIN_NAME_JSON_PATTERN(KESTRIX_VERSION_PUNCTUATION)
    "\", "
    "\"max_reply_bytes\": 16777216, ";

constexpr TextBuilder lookup_rule() {
    TextBuilder rule;
    rule.append(lookup_rule_members).append("\"settings_keys\": [");
    for (std::size_t i = 0; i < settings_keys.size(); ++i)
        rule.append(i == 0 ? "\"" : ", \"").append(settings_keys[i]).append("\"");
    return rule.append("]}");
}

// Kept by the linker although no code reads it (retain outlives --gc-sections).
[[gnu::used, gnu::retain]] constexpr auto lookup_rule_text = static_text<lookup_rule>;

}  // namespace

const std::string_view lookup_rule_line(lookup_rule_text.data(), lookup_rule_text.size() - 1);

Result<std::string> parse_latest_version(std::string_view body) {
    // The reader would stop silently at a NUL byte and skip a byte-order mark; neither belongs
    // in a JSON text.
    if (auto nul = body.find('\0'); nul != std::string_view::npos)
        return Error{fmt::format("parse error at byte {}: NUL byte in the document", nul + 1), {}};
    if (body.starts_with("\xEF\xBB\xBF"))
        return Error{"parse error at byte 1: byte-order mark before the document", {}};

    nlohmann::json document;
    try {
        document = nlohmann::json::parse(body.begin(), body.end());
    } catch (const nlohmann::json::exception& error) {
        return Error{error.what(), {}};
    }

    if (!document.is_object()) return std::string(program_version);
    auto versions = document.find("versions");
    if (versions == document.end() || !versions->is_array() || versions->empty())
        return std::string(program_version);
    const auto& first = versions->front();
    if (!first.is_string()) return std::string(program_version);
    const auto& candidate = first.get_ref<const std::string&>();
    if (!is_version_name(candidate)) return std::string(program_version);
    return candidate;
}

namespace {

std::string unread_listing(const std::string& url) {
    return fmt::format("Failed to read the version listing from '{}'", address_shown(url));
}

}  // namespace

Result<std::string> get_latest_version(const std::string& url) {
    std::string body;
    bool too_large = false;
    HttpHandlers handlers;
    // An announced length past the bound ends the transfer before any body byte; a reply without
    // one (chunked, or until the connection closes), once it passes the bound.
    handlers.on_head = [&too_large](const HttpHead& head) {
        too_large = head.content_length > static_cast<std::int64_t>(max_lookup_reply_bytes);
        return !too_large;
    };
    handlers.on_body = [&body, &too_large](std::string_view chunk) {
        too_large = chunk.size() > max_lookup_reply_bytes - body.size();
        if (!too_large) body.append(chunk);
        return !too_large;
    };
    HttpStage stage = HttpStage::complete;
    if (auto fetched = http_get(url, handlers, &stage); !fetched) {
        if (too_large)
            return Error{unread_listing(url),
                         {fmt::format("the reply is larger than {} MiB",
                                      max_lookup_reply_bytes / (1024 * 1024))}};
        bool answered = stage == HttpStage::body_failed || stage == HttpStage::aborted;
        std::string message = answered ? unread_listing(url)
                                       : fmt::format("Failed to look up the newest version at '{}'",
                                                     address_shown(url));
        return std::move(fetched).error().context(std::move(message));
    }
    return parse_latest_version(body).context(unread_listing(url));
}
