#include "settings/config.h"

#include "run/failure.h"
#include "settings/program_paths.h"

#include <fmt/format.h>

#include <cstdlib>

const char* const program_version = KESTRIX_VERSION;

std::string web_bin_dir(const Config& config) {
    return join_path(current_dir(), config.version);
}

std::string web_bin_zip_path(const Config& config) {
    return join_path(web_bin_dir(config), release_archive_name);
}

std::string web_bin_path(const Config& config) {
    return join_path(web_bin_dir(config), web_bin_name);
}

std::string bin_zip_url(const Config& config) {
    std::string url = endpoints().download_base_url + "/cli";
    url = join_path(url, "v" + config.version);
    return join_path(url, release_archive_name);
}

bool is_https_base_url(std::string_view text) {
    constexpr std::string_view scheme = "https://";
    if (!text.starts_with(scheme)) return false;
    std::string_view rest = text.substr(scheme.size());
    std::string_view host = rest.substr(0, rest.find('/'));
    if (host.empty() || text.ends_with('/')) return false;
    for (char c : rest) {
        auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || c == '?' || c == '#' || c == '\\') return false;
    }
    return true;
}

bool is_plain_name(std::string_view text) {
    if (text.empty() || text == "." || text == "..") return false;
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

namespace {

std::string setting(const char* variable, const char* built_in, bool (*valid)(std::string_view),
                    const char* expected) {
    const char* value = std::getenv(variable);
    if (value == nullptr) return built_in;
    if (!valid(value)) fatal_stop(fmt::format("{} must be {}", variable, expected), value);
    return value;
}

}  // namespace

Endpoints endpoints() {
    constexpr const char* base = "an https:// address without a trailing \"/\"";
    return {
        setting("KESTRIX_LOOKUP_BASE_URL", KESTRIX_LOOKUP_BASE_URL, is_https_base_url, base),
        setting("KESTRIX_REPOSITORY_OWNER", KESTRIX_REPOSITORY_OWNER, is_plain_name,
                "a plain account name"),
        setting("KESTRIX_DOWNLOAD_BASE_URL", KESTRIX_DOWNLOAD_BASE_URL, is_https_base_url, base),
    };
}
