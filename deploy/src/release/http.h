#pragma once
// The one HTTP client of the installer, over libcurl: a GET with the client's defaults (no
// time-out on a transfer that moves, redirects followed up to 10, certificates always verified,
// proxies from the environment), its response streamed to the caller. A transfer that receives
// nothing for the stall interval (settings/endpoints) fails as a cut connection does.
#include "util/result.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// libcurl's process-wide set-up, called once from main before any transfer; an error
// "Failed building the Runtime" with curl's description as its cause.
Status init_http_runtime();

// The final response's head: not an informational one, not a redirect that is followed.
struct HttpHead {
    long status = 0;
    std::int64_t content_length = -1;  // the announced body length, -1 when none
    std::string reason;                // the reason phrase as sent, empty when none
};

// The status and its reason phrase: the server's own when it sent one in printable ASCII, else
// the standard one ("404 Not Found"); the bare number for a status without a standard phrase.
std::string status_text(const HttpHead& head);

// Called on the transfer's thread. Returning false aborts the transfer: a handler that meets an
// error keeps it for its caller and returns false. A handler throws nothing: it runs inside
// libcurl's callbacks, which end the process on an exception rather than unwind through C.
struct HttpHandlers {
    std::function<bool(const HttpHead&)> on_head;   // once, before any body byte
    std::function<bool(std::string_view)> on_body;  // each chunk of the final body, in order
};

// How far a transfer got.
enum class HttpStage {
    complete,     // the whole body was delivered
    no_client,    // the client could not be built
    no_response,  // no final head: resolution, connection, TLS, too many redirects, a stall
    body_failed,  // the head arrived, the body did not arrive to its end (cut short, stalled)
    aborted,      // a handler returned false
};

// One GET on a client of its own, built for this call and cleaned up before returning. An error
// unless the whole body was delivered: the client's own description, with a more specific one
// as the cause where the client has one ("Timeout was reached", "Operation too slow. …" for a
// stall). A malformed KESTRIX_STALL_SECONDS is an error too, before anything is sent.
// `reached`, when given, tells how far the transfer got.
Status http_get(const std::string& url, const HttpHandlers& handlers, HttpStage* reached = nullptr);
