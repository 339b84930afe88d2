/*
 * Performs single HTTP requests and version lookups for tests and hands back failures as values to
 * compare. fetch records what the handlers receive.
 */
#include "transfer_fixture.h"

#include "release/lookup.h"
#include "run/failure.h"
#include "settings/config.h"

namespace transfer_testing {

Fetched fetch(const std::string& url, bool accept_head) {
    Fetched fetched;
    HttpHandlers handlers;
    handlers.on_head = [&](const HttpHead& head) {
        ++fetched.heads;
        fetched.head = head;
        return accept_head;
    };
    handlers.on_body = [&](std::string_view chunk) {
        fetched.body.append(chunk);
        return true;
    };
    fetched.status = http_get(url, handlers, &fetched.stage);
    return fetched;
}

void LatestVersionLookup::point_at(const ReleaseSite& site) {
    // Assignment alone would build the new environment while the old one still exists; resetting
    // first keeps the two from overlapping.
    environment_.reset();
    environment_ = std::make_unique<ScopedEnvironment>(site.environment());
}

std::string LatestVersionLookup::looked_up() {
    auto url = latest_version_url();
    if (!url) return format_error_report(url.error());
    auto result = get_latest_version(*url);
    if (!result) return format_error_report(result.error());
    return *result;
}

}  // namespace transfer_testing
