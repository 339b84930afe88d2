/*
 * Binds sockets, either to keep a port occupied or to learn of a free one, and makes a plain HTTP
 * request to a loopback port. A HeldPort owns its descriptor from a successful constructor to its
 * destructor; when the system refuses the socket it is left not held, with port 0, while an
 * address that does not parse throws. unused_port uses one briefly to have the system pick a
 * number.
 */
#include "held_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

HeldPort::HeldPort(Kind kind, const std::string& address, std::uint16_t port) {
    bool v6 = address.find(':') != std::string::npos;
    sockaddr_storage storage{};
    socklen_t length;
    if (v6) {
        auto& a = reinterpret_cast<sockaddr_in6&>(storage);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        if (inet_pton(AF_INET6, address.c_str(), &a.sin6_addr) != 1)
            throw std::invalid_argument(address);
        length = sizeof a;
    } else {
        auto& a = reinterpret_cast<sockaddr_in&>(storage);
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1)
            throw std::invalid_argument(address);
        length = sizeof a;
    }
    int type = kind == Kind::udp ? SOCK_DGRAM : SOCK_STREAM;
    int fd = socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // getsockname overwrites storage with the bound address, which is how a requested port 0 turns
    // into the real number below. UDP has no listen step.
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0 &&
              (kind == Kind::udp || listen(fd, 16) == 0) &&
              getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) == 0;
    if (!ok) {
        close(fd);
        return;
    }
    fd_ = fd;
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(storage).sin6_port
                     : reinterpret_cast<sockaddr_in&>(storage).sin_port);
}

HeldPort::~HeldPort() {
    if (fd_ >= 0) close(fd_);
}

std::uint16_t unused_port() {
    HeldPort probe(HeldPort::Kind::tcp_listener, "127.0.0.1");
    if (!probe.held()) throw std::runtime_error("cannot bind a loopback port");
    // The number is read before the probe's destructor closes the socket; from then on another
    // process may take the port.
    return probe.port();
}

std::string loopback_http_get(std::uint16_t port, int attempts) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        // A new socket for each attempt, since POSIX leaves a socket's state unspecified after a
        // failed connect.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            std::string request = "GET / HTTP/1.0\r\n\r\n", answer;
            send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            char buffer[4096];
            // The answer has no length to go by here: reading runs until the server closes the
            // connection, and the result includes the status line and headers. Once connected
            // there is no further attempt, even if the answer is empty.
            for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
            close(fd);
            return answer;
        }
        close(fd);
    }
    return "";
}
