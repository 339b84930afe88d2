#pragma once
// The one HTTP client of the installer, over libcurl: a GET with the client's defaults (no
// time-out, redirects followed up to 10, certificates always verified, proxies from the
// environment), its response streamed to the caller.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// libcurl's process-wide set-up; a failure is the fatal stop "Failed building the Runtime".
// Called once from main before any transfer.
void init_http_runtime();

// The final response's head: not an informational one, not a redirect that is followed.
struct HttpHead {
    long status = 0;
    std::int64_t content_length = -1;  // the announced body length, -1 when none
};

// Called on the transfer's thread. Returning false aborts the transfer.
struct HttpHandlers {
    std::function<bool(const HttpHead&)> on_head;   // once, before any body byte
    std::function<bool(std::string_view)> on_body;  // each chunk of the final body, in order
};

enum class HttpStage {
    complete,     // the whole body was delivered
    no_client,    // the client could not be built
    no_response,  // no final head: resolution, connection, TLS, too many redirects
    body_failed,  // the head arrived, the body did not arrive to its end
    aborted,      // a handler returned false
};

struct HttpOutcome {
    HttpStage stage = HttpStage::complete;
    std::string error;   // the client's own description (empty when complete or aborted)
    std::string detail;  // a more specific description where the client has one, else empty
};

// One GET on a client of its own, built for this call and cleaned up before returning.
HttpOutcome http_get(const std::string& url, const HttpHandlers& handlers);
