#include "release/http.h"

#include "release/certificate_refusal.h"
#include "release/randomness.h"
#include "release/trust_store.h"
#include "settings/endpoints.h"
#include "util/user_info.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace {

const char* standard_reason_phrase(long status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Content Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Content";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 511: return "Network Authentication Required";
        default: return nullptr;
    }
}

// Shown as it came only when it cannot disturb a terminal.
bool printable_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

}  // namespace

std::string status_text(const HttpHead& head) {
    std::string text = std::to_string(head.status);
    if (!head.reason.empty() && printable_ascii(head.reason)) return text + " " + head.reason;
    if (const char* standard = standard_reason_phrase(head.status)) return text + " " + standard;
    return text;
}

Status init_http_runtime() {
    CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) return Error{"Failed building the Runtime", {curl_easy_strerror(code)}};
    return {};
}

namespace {

constexpr long max_redirects = 10;

struct Transfer {
    const HttpHandlers* handlers = nullptr;
    CURL* curl = nullptr;
    bool location_seen = false;  // the head being read names a Location
    std::string reason;          // the reason phrase of the head being read
    bool final_head = false;     // the final head has been handed on
    bool aborted = false;
    CertificateVerdict certificates;
};

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char a = text[i], b = prefix[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// What follows the status code in "HTTP/1.1 404 Not Found"; empty when nothing does (HTTP/2).
std::string reason_phrase(std::string_view status_line) {
    std::size_t after_version = status_line.find(' ');
    if (after_version == std::string_view::npos) return {};
    std::string_view rest = status_line.substr(after_version + 1);
    std::size_t after_code = rest.find(' ');
    if (after_code == std::string_view::npos) return {};
    return std::string(trimmed(rest.substr(after_code + 1)));
}

// At the blank line that ends a head: informational heads and redirects that curl follows
// are passed over, the first other head is the response's own.
bool end_of_head(Transfer& transfer) {
    long status = 0;
    curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return true;
    if (status >= 300 && status < 400 && transfer.location_seen) return true;
    curl_off_t length = -1;
    curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    transfer.final_head = true;
    HttpHead head{status, static_cast<std::int64_t>(length), std::move(transfer.reason)};
    return !transfer.handlers->on_head || transfer.handlers->on_head(head);
}

// libcurl's callbacks are noexcept: nothing may unwind through its C frames. Nothing in them or
// in the handlers throws (an allocation that fails ends the run in main's new handler, before
// any std::bad_alloc); were something to throw all the same, the process would end here
// (std::terminate), as the fault it is.
std::size_t on_header_line(char* data, std::size_t size, std::size_t count,
                           void* context) noexcept {
    auto& transfer = *static_cast<Transfer*>(context);
    std::size_t length = size * count;
    if (transfer.final_head) return length;  // trailers of a chunked body
    std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
        transfer.location_seen = false;
        transfer.reason = reason_phrase(line);
    } else if (starts_with_nocase(line, "location:")) {
        transfer.location_seen = !trimmed(line.substr(9)).empty();
    } else if (trimmed(line).empty()) {
        if (!end_of_head(transfer)) {
            transfer.aborted = true;
            return 0;
        }
    }
    return length;
}

std::size_t on_body_chunk(char* data, std::size_t size, std::size_t count, void* context) noexcept {
    auto& transfer = *static_cast<Transfer*>(context);
    std::size_t length = size * count;
    if (!transfer.final_head || length == 0 || !transfer.handlers->on_body) return length;
    if (transfer.handlers->on_body(std::string_view(data, length))) return length;
    transfer.aborted = true;
    return 0;
}

// Every socket curl opens is closed in programs started later (the service).
curl_socket_t open_socket_cloexec(void*, curlsocktype, curl_sockaddr* address) {
    return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Sets options one after another and keeps the first refusal: a transfer whose options did not
// all take (the HTTPS-only restriction, the trust store) must not run.
class CurlOptions {
public:
    explicit CurlOptions(CURL* curl) : curl_(curl) {}

    template <typename Value>
    void set(CURLoption option, Value value) {
        if (code_ != CURLE_OK) return;
        code_ = curl_easy_setopt(curl_, option, value);
        if (code_ != CURLE_OK) option_ = option;
    }

    // The first refusal, naming the option.
    Status status() const {
        if (code_ == CURLE_OK) return {};
        const curl_easyoption* known = curl_easy_option_by_id(option_);
        std::string name = known ? std::string("CURLOPT_") + known->name
                                 : "option " + std::to_string(static_cast<int>(option_));
        return Error{"Failed to build the HTTP client",
                     {fmt::format("{}: {}", name, curl_easy_strerror(code_))}};
    }

private:
    CURL* curl_;
    CURLcode code_ = CURLE_OK;
    CURLoption option_{};
};

// libcurl reads no trust settings from the environment, and the self-contained build's has no
// built-in trust store: trust_store.h chooses, and its choice is all that is trusted, for the
// server and for an https:// proxy alike (libcurl keeps a second set of options for the proxy).
// What it leaves empty is cleared, so that Debian's libcurl does not add its built-in bundle or
// directory to it.
void apply_trust_settings(CurlOptions& options, const TrustStore& store) {
    auto option = [](const std::string& path) { return path.empty() ? nullptr : path.c_str(); };
    options.set(CURLOPT_CAINFO, option(store.ca_file));
    options.set(CURLOPT_CAPATH, option(store.ca_dir));
    options.set(CURLOPT_SSL_VERIFYPEER, 1L);
    options.set(CURLOPT_SSL_VERIFYHOST, 2L);
    options.set(CURLOPT_PROXY_CAINFO, option(store.ca_file));
    options.set(CURLOPT_PROXY_CAPATH, option(store.ca_dir));
    options.set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    options.set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
}

// Silence ends a transfer as a cut connection does, however long a moving one takes: less than
// a byte a second for the whole interval while the head or the body is awaited, or a connection
// (the TLS handshake included) not made within it. Keep-alive probes start after half the interval
// of silence, so that a quiet connection is not dropped on the way and a vanished peer is noticed
// within about the interval (Linux sends 9 probes).
void apply_stall_limits(CurlOptions& options, std::chrono::seconds interval) {
    long seconds = static_cast<long>(interval.count());
    options.set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    options.set(CURLOPT_LOW_SPEED_TIME, seconds);
    options.set(CURLOPT_CONNECTTIMEOUT, seconds);
    // A threaded resolver (the ordinary build's libcurl) still asking when the interval ends is
    // left behind rather than waited for: the C library's own timeout and attempts could hold a
    // failed transfer for minutes after its message was made ("Resolving timed out after …").
    options.set(CURLOPT_QUICK_EXIT, 1L);
    constexpr long longest_keepalive = 32767;  // what Linux takes for either setting
    options.set(CURLOPT_TCP_KEEPALIVE, 1L);
    options.set(CURLOPT_TCP_KEEPIDLE, std::clamp(seconds / 2, 1L, longest_keepalive));
    options.set(CURLOPT_TCP_KEEPINTVL, std::clamp(seconds / 20, 1L, longest_keepalive));
}

struct CurlCleanup {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

}  // namespace

Status http_get(const std::string& url, const HttpHandlers& handlers, HttpStage* reached) {
    HttpStage unreported;
    HttpStage& stage = reached != nullptr ? *reached : unreported;
    auto stall = stall_interval();
    if (!stall) {
        stage = HttpStage::no_client;
        return std::move(stall).error();
    }
    std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
    if (!curl) {
        stage = HttpStage::no_client;
        return Error{"Failed to build the HTTP client", {}};
    }

    Transfer transfer;
    transfer.handlers = &handlers;
    transfer.curl = curl.get();
    char detail[CURL_ERROR_SIZE] = "";

    CURL* c = curl.get();
    CurlOptions options(c);
    options.set(CURLOPT_URL, url.c_str());
    options.set(CURLOPT_ERRORBUFFER, detail);
    options.set(CURLOPT_NOSIGNAL, 1L);
    options.set(CURLOPT_FOLLOWLOCATION, 1L);
    options.set(CURLOPT_MAXREDIRS, max_redirects);
    // The installer fetches a program it then runs: only over TLS, redirects included.
    options.set(CURLOPT_PROTOCOLS_STR, "https");
    options.set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    const TrustStore trusted = system_trust_store();
    apply_trust_settings(options, trusted);
    options.set(CURLOPT_SSL_CTX_FUNCTION, keep_certificate_verdict);
    options.set(CURLOPT_SSL_CTX_DATA, &transfer.certificates);
    apply_stall_limits(options, *stall);
    // A proxy's reply to CONNECT is not the response's head.
    options.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    options.set(CURLOPT_OPENSOCKETFUNCTION, open_socket_cloexec);
    options.set(CURLOPT_HEADERFUNCTION, on_header_line);
    options.set(CURLOPT_HEADERDATA, &transfer);
    options.set(CURLOPT_WRITEFUNCTION, on_body_chunk);
    options.set(CURLOPT_WRITEDATA, &transfer);
    if (Status set = options.status(); !set) {
        stage = HttpStage::no_client;
        return set;
    }

    CURLcode code = curl_easy_perform(c);
    // libcurl's own text may repeat an address whole (a proxy's it could not parse, were the
    // variable not checked before the run's first transfer): its user information never shows.
    std::string detail_text = without_user_info(detail);
    if (code == CURLE_SSL_CONNECT_ERROR && transfer.certificates.failure != 0) {
        // A refusal whose reason libcurl lost on the way through a proxy.
        code = CURLE_PEER_FAILED_VERIFICATION;
        detail_text = certificate_problem_text(transfer.certificates.failure);
    }
    const std::string refused =
        code == CURLE_PEER_FAILED_VERIFICATION ? refused_certificate_text(c) : "";
    curl.reset();
    if (code == CURLE_OK && !transfer.aborted) {
        stage = HttpStage::complete;
        return {};
    }
    if (transfer.aborted)
        stage = HttpStage::aborted;
    else
        stage = transfer.final_head ? HttpStage::body_failed : HttpStage::no_response;
    Error error{curl_easy_strerror(code), {}};
    if (!detail_text.empty() && error.message != detail_text) error.causes.push_back(detail_text);
    if (code == CURLE_PEER_FAILED_VERIFICATION) {
        if (!refused.empty()) error.causes.push_back(refused);
        // Refused for want of any trusted certificate, not for the certificate's own fault.
        if (std::string empty = empty_trust_store_text(trusted); !empty.empty())
            error.causes.push_back(std::move(empty));
    }
    if (code == CURLE_SSL_CONNECT_ERROR)
        if (std::string missing = missing_randomness_text(); !missing.empty())
            error.causes.push_back(std::move(missing));
    return error;
}
