/*
 * Speaks HTTP/1.1 over the TLS connections that TlsListener accepts, and can stall, slow down or
 * cut short a response on request. For a connection, serve loops: read_head cuts one request head
 * from the stream, parse_request splits it, the request is recorded, the handler gives a response,
 * and send_response writes it and tells whether the connection may go on. The mutex guards the
 * handler and the request list, which the connection threads share with the thread that owns the
 * server.
 */
#include "https_server.h"

#include <openssl/ssl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>

namespace {

constexpr std::size_t max_head = 64 * 1024;
constexpr std::size_t file_block = 1024 * 1024;

// Folds ASCII letters by hand, so the result does not depend on the locale as tolower's would.
bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

const char* reason_phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

bool send_all(SSL* ssl, std::string_view data) {
    while (!data.empty()) {
        // SSL_write takes its length as an int; 1 << 30 fits one, and the loop sends what remains.
        int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30));
        int n = SSL_write(ssl, data.data(), chunk);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads one request head into `head`; bytes past it stay in `pending`. False at the end of the
// connection or on a head too large.
bool read_head(SSL* ssl, std::string& pending, std::string& head) {
    while (true) {
        auto end = pending.find("\r\n\r\n");
        if (end != std::string::npos) {
            // Keeps the first CRLF of the blank line's four bytes, so that the last header line
            // ends in CRLF like the others, as parse_request expects. The erase takes all four
            // bytes and leaves the start of a following request in pending.
            head = pending.substr(0, end + 2);
            pending.erase(0, end + 4);
            return true;
        }
        // Checked after the search, so a complete head that is slightly over the limit still
        // passes. pending can exceed max_head by at most one 16 KiB read.
        if (pending.size() > max_head) return false;
        char buffer[16384];
        int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) return false;
        pending.append(buffer, static_cast<std::size_t>(n));
    }
}

std::optional<HttpRequest> parse_request(const std::string& head) {
    HttpRequest request;
    std::size_t line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    // Splits at the first and the last space: "GET /a b HTTP/1.1" gives the target "/a b". A line
    // with one space or none is refused.
    std::size_t first = line.find(' '), second = line.rfind(' ');
    if (first == std::string::npos || second == first) return std::nullopt;
    request.method = line.substr(0, first);
    request.target = line.substr(first + 1, second - first - 1);
    request.version = line.substr(second + 1);
    // The search for CRLF finds one on each pass because the head ends in one; the loop stops when
    // `at` reaches the end of the head. With no header lines it does not run at all.
    for (std::size_t at = line_end + 2; at < head.size();) {
        std::size_t end = head.find("\r\n", at);
        std::string field = head.substr(at, end - at);
        at = end + 2;
        std::size_t colon = field.find(':');
        if (colon == std::string::npos) return std::nullopt;
        std::string value = field.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        // For a value of blanks alone, the first erase has taken everything; this search then
        // gives npos, and npos + 1 wraps to 0, a valid position in the empty string.
        value.erase(value.find_last_not_of(" \t") + 1);
        request.headers.emplace_back(field.substr(0, colon), value);
    }
    return request;
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// Sends nothing more and drops what arrives, until the peer hangs up or the server shuts the
// connection down.
void stay_silent(SSL* ssl) {
    char drain[4096];
    while (SSL_read(ssl, drain, sizeof drain) > 0) {
    }
}

std::string status_line(const HttpResponse& response) {
    // A reason that is given replaces the usual phrase even when it is empty. Status 418 without
    // one reads "HTTP/1.1 418 Status".
    return "HTTP/1.1 " + std::to_string(response.status) + " " +
           response.reason.value_or(reason_phrase(response.status)) + "\r\n";
}

// Sends the response; false when the connection must close after it.
bool send_response(SSL* ssl, const HttpResponse& response, bool keep_alive) {
    if (response.silence == Silence::before_head) {
        stay_silent(ssl);
        return false;
    }
    std::unique_ptr<std::FILE, FileCloser> file;
    std::uint64_t size = response.body.size();
    if (!response.body_file.empty()) {
        file.reset(std::fopen(response.body_file.c_str(), "rb"));
        struct stat status;
        // Nothing has been sent yet, so for a body file that cannot be opened the client sees the
        // connection close, not an error status.
        if (!file || fstat(fileno(file.get()), &status) != 0) return false;
        size += static_cast<std::uint64_t>(status.st_size);
    }
    // With 10 bytes of body and 100 announced, the client would wait for 90 more, or take the next
    // response for them; closing the connection ends the body early instead.
    bool cut_short = response.announced_length && *response.announced_length > size;
    if (response.framing == BodyFraming::close_delimited || cut_short) keep_alive = false;

    std::string head = status_line(response);
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
    if (response.framing == BodyFraming::content_length)
        head +=
            "Content-Length: " + std::to_string(response.announced_length.value_or(size)) + "\r\n";
    else if (response.framing == BodyFraming::chunked)
        head += "Transfer-Encoding: chunked\r\n";
    if (!keep_alive) head += "Connection: close\r\n";
    head += "\r\n";

    auto send_body = [&](std::string_view data) {
        // A chunk of size zero marks the end of a chunked body, so empty data must not go out as a
        // chunk.
        if (data.empty()) return true;
        if (response.framing != BodyFraming::chunked) return send_all(ssl, data);
        char size_line[32];
        // Chunk sizes are hexadecimal: a full file block of 1 MiB is announced as "100000".
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", data.size());
        return send_all(ssl, size_line) && send_all(ssl, data) && send_all(ssl, "\r\n");
    };
    auto send_slowly = [&](std::string_view data) {
        for (std::size_t i = 0; i < data.size(); ++i) {
            std::this_thread::sleep_for(response.byte_pause);
            // One call per byte, so with chunked framing each byte travels as a chunk of its own.
            // The pause applies to `body`; a body file is sent in blocks without it.
            if (!send_body(data.substr(i, 1))) return false;
        }
        return true;
    };
    bool head_only = response.silence == Silence::after_head;
    bool slowly = response.byte_pause.count() > 0;
    if (response.framing != BodyFraming::chunked && !head_only && !slowly) {
        head += response.body;  // one write for a head and a small body
        if (!send_all(ssl, head)) return false;
    } else {
        if (!send_all(ssl, head)) return false;
        if (head_only) {
            stay_silent(ssl);
            return false;
        }
        if (!(slowly ? send_slowly(response.body) : send_body(response.body))) return false;
    }
    if (file) {
        std::vector<char> block(file_block);
        while (true) {
            std::size_t n = std::fread(block.data(), 1, block.size(), file.get());
            if (n == 0) break;
            if (!send_body(std::string_view(block.data(), n))) return false;
        }
    }
    // Falls silent before the terminating zero chunk, so that a chunked response stays unfinished
    // for the client too.
    if (response.silence == Silence::after_body) {
        stay_silent(ssl);
        return false;
    }
    if (response.framing == BodyFraming::chunked && !send_all(ssl, "0\r\n\r\n")) return false;
    return keep_alive;
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
    for (const auto& [field, value] : headers)
        if (equal_nocase(field, name)) return value;
    return std::nullopt;
}

HttpResponse text_response(int status, std::string body, std::string content_type) {
    HttpResponse response;
    response.status = status;
    response.headers = {{"Content-Type", std::move(content_type)}};
    response.body = std::move(body);
    return response;
}

HttpResponse redirect_response(std::string location, int status) {
    HttpResponse response;
    response.status = status;
    response.headers = {{"Location", std::move(location)}};
    return response;
}

HttpResponse file_response(std::string path) {
    HttpResponse response;
    response.headers = {{"Content-Type", "application/zip"}};
    response.body_file = std::move(path);
    return response;
}

// The callback uses the mutex, the handler and the request list, so these must exist before a
// connection thread can run; listener_ is declared after them and therefore built last.
HttpsServer::HttpsServer(const CertificatePair& identity, HttpHandler handler)
    : handler_(std::move(handler)),
      listener_(std::make_unique<TlsListener>(identity, [this](SSL* ssl, int) { serve(ssl); })) {}

std::string HttpsServer::base_url() const {
    return "https://127.0.0.1:" + std::to_string(port());
}

void HttpsServer::set_handler(HttpHandler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

// Returns a copy, so that the handler runs without the lock: a slow one does not hold up other
// connections, and one that calls requests() or set_handler() does not deadlock. A handler that is
// replaced meanwhile finishes its current request.
HttpHandler HttpsServer::current_handler() const {
    std::lock_guard lock(mutex_);
    return handler_;
}

std::vector<HttpRequest> HttpsServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void HttpsServer::serve(SSL* ssl) {
    // pending outlives a single request because one read may bring the end of one head together
    // with the start of the next.
    std::string pending, head;
    bool open = true;
    while (open && read_head(ssl, pending, head)) {
        std::optional<HttpRequest> request = parse_request(head);
        if (!request) {
            send_response(ssl, text_response(400, "bad request\n", "text/plain"), false);
            break;
        }
        {
            std::lock_guard lock(mutex_);
            // Recorded before the handler runs, so a client that has its answer finds the request
            // in the list, and so do tests of responses that stay silent.
            requests_.push_back(*request);
        }
        // HTTP/1.1 connections persist by default; the header ends this one when its whole value
        // is "close", in any case.
        auto wants_close = request->header("Connection");
        bool keep_alive = !(wants_close && equal_nocase(*wants_close, "close"));
        HttpResponse response;
        try {
            response = current_handler()(*request);
        } catch (const std::exception& error) {
            // The exception's text becomes the body of a 500, so a failing handler shows at the
            // client, and the connection can go on to its next request.
            response = text_response(500, std::string(error.what()) + "\n", "text/plain");
        }
        open = send_response(ssl, response, keep_alive);
    }
}
