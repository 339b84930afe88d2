#include "connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <string_view>

namespace {

constexpr std::size_t max_head = 16 * 1024;

bool send_all(SSL* ssl, std::string_view data) {
    while (!data.empty()) {
        int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE,
        // which would end the test process.
        ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The port of "CONNECT 127.0.0.1:PORT HTTP/1.1" (or localhost:PORT); none for another host.
std::optional<std::uint16_t> loopback_port(std::string_view target) {
    std::size_t colon = target.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = target.substr(0, colon), digits = target.substr(colon + 1);
    if (host != "127.0.0.1" && host != "localhost") return std::nullopt;
    std::uint16_t port = 0;
    // The digits must be used up and fit 16 bits: "80x" stops early, "65536" is out of range, and
    // both are refused.
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (error != std::errc{} || end != digits.data() + digits.size() || port == 0)
        return std::nullopt;
    return port;
}

// Returns a connected socket that the caller has to close, or -1 with nothing left open.
int connect_loopback(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0) close(fd);
    return -1;
}

// Relays until either side ends. What the TLS layer has already decrypted is passed on before
// the socket is waited for again.
void relay(SSL* ssl, int client, int upstream) {
    char buffer[16384];
    while (true) {
        if (SSL_pending(ssl) == 0) {
            pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) return;
            // Any event counts, not just POLLIN, so a hang-up or error also reaches recv, whose
            // result then ends the relay.
            if (fds[1].revents != 0) {
                ssize_t n = recv(upstream, buffer, sizeof buffer, 0);
                if (n <= 0 || !send_all(ssl, std::string_view(buffer, static_cast<std::size_t>(n))))
                    return;
            }
            // The client has sent nothing, and SSL_read would block while upstream data waits.
            if (fds[0].revents == 0) continue;
        }
        int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0 || !send_all(upstream, std::string_view(buffer, static_cast<std::size_t>(n))))
            return;
    }
}

}  // namespace

ConnectProxy::ConnectProxy(const CertificatePair& identity, ProxyAnswer answer)
    : answer_(answer),
      listener_(std::make_unique<TlsListener>(identity, [this](SSL* ssl, int) { serve(ssl); })) {}

std::string ConnectProxy::url() const {
    return "https://127.0.0.1:" + std::to_string(port());
}

std::vector<std::string> ConnectProxy::targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
}

void ConnectProxy::serve(SSL* ssl) {
    std::string head;
    std::size_t end;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        char buffer[4096];
        int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0 || head.size() > max_head) return;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    std::string pending = head.substr(end + 4);
    std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
    if (!line.starts_with("CONNECT ")) {
        send_all(ssl, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    std::string_view target = line.substr(8, line.find(' ', 8) - 8);
    {
        std::lock_guard lock(mutex_);
        targets_.emplace_back(target);
    }
    if (answer_ == ProxyAnswer::authentication_required) {
        send_all(ssl,
                 "HTTP/1.1 407 Proxy Authentication Required\r\n"
                 "Proxy-Authenticate: Basic realm=\"proxy\"\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    std::optional<std::uint16_t> port = loopback_port(target);
    if (!port) {
        send_all(ssl, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    int upstream = connect_loopback(*port);
    if (upstream < 0) {
        send_all(ssl, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    listener_->track(upstream);
    if (send_all(ssl, "HTTP/1.1 200 Connection established\r\n\r\n") && send_all(upstream, pending))
        relay(ssl, SSL_get_fd(ssl), upstream);
    listener_->untrack(upstream);
    close(upstream);
}
