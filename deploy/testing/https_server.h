#pragma once
// An HTTPS/1.1 server on 127.0.0.1 with a port of the system's choosing, for the tests, the
// release mirror and the benchmark. Every connection has a thread of its own (tls_listener.h);
// each request is answered by a handler and recorded.
#include "test_ca.h"
#include "tls_listener.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;
    std::string target;  // the path as sent, with any query
    std::string version;
    HeaderList headers;
    // The first header of that name, case-insensitively.
    std::optional<std::string> header(std::string_view name) const;
};

enum class BodyFraming {
    content_length,   // "Content-Length", the connection kept open
    close_delimited,  // no length: the body ends when the connection closes
    chunked,          // "Transfer-Encoding: chunked"
};

// Where a response falls silent: from there on the server sends nothing, keeps the connection
// open and drops whatever arrives, until the client hangs up or the server ends.
enum class Silence {
    never,
    before_head,  // the request is read, nothing is answered
    after_head,   // the head, then nothing
    after_body,   // the head and `body` (shorter than announced, for a stall mid-body)
};

struct HttpResponse {
    int status = 200;
    std::optional<std::string> reason;  // the status line's reason phrase; default: the usual one
    HeaderList headers;
    std::string body;
    // Streamed after `body` in large blocks, its size counted in the Content-Length.
    std::string body_file;
    BodyFraming framing = BodyFraming::content_length;
    // Sent as the Content-Length instead of the true size; when larger, the connection is
    // closed after the body, cutting it short (unless it falls silent there).
    std::optional<std::uint64_t> announced_length;
    Silence silence = Silence::never;
    // `body` sent a byte at a time with this pause before each byte: a slow transfer that moves.
    std::chrono::milliseconds byte_pause{0};
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

HttpResponse text_response(int status, std::string body,
                           std::string content_type = "application/json");
HttpResponse redirect_response(std::string location, int status = 302);
HttpResponse file_response(std::string path);

class HttpsServer {
public:
    HttpsServer(const CertificatePair& identity, HttpHandler handler);
    ~HttpsServer() = default;  // stops accepting, ends open connections, waits for their threads
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    std::uint16_t port() const { return listener_->port(); }
    std::string base_url() const;  // "https://127.0.0.1:PORT"
    void set_handler(HttpHandler handler);
    std::vector<HttpRequest> requests() const;

private:
    void serve(struct ssl_st* ssl);
    HttpHandler current_handler() const;

    mutable std::mutex mutex_;
    HttpHandler handler_;
    std::vector<HttpRequest> requests_;
    std::unique_ptr<TlsListener> listener_;  // last: its threads end before the rest goes
};
