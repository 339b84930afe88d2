#include "held_port.h"

#include "host/own_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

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

namespace {

// The kernel's ephemeral range, where every server bound to port 0 lands.
std::pair<unsigned, unsigned> ephemeral_ports() {
    unsigned low = 32768, high = 60999;
    if (FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(range, "%u %u", &low, &high) != 2) low = 32768, high = 60999;
        std::fclose(range);
    }
    return {low, high};
}

// Claims `port` among the test processes of this machine for as long as this process lives: an
// abstract Unix socket of the port's name, which vanishes with the process and leaves no file.
bool claimed(std::uint16_t port) {
    int claim = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (claim < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string name = "kestrix-test-port-" + std::to_string(port);
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (bind(claim, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        close(claim);
        return false;
    }
    return true;  // the descriptor stays open, on purpose, until the process ends
}

}  // namespace

// Below the ephemeral range, so that no server of another test lands on it a moment later, and
// claimed, so that no other test process hands it out too: a run on it finds it free whatever
// runs beside it. Where the range leaves no room below, a port the kernel picks, as before.
std::uint16_t unused_port() {
    static std::mutex handing_out;
    std::lock_guard lock(handing_out);
    auto [low, high] = ephemeral_ports();
    const unsigned first = 20000;
    if (low > first + 1000) {
        const unsigned count = low - first;
        static unsigned next = static_cast<unsigned>(getpid()) * 7919u;
        for (unsigned tried = 0; tried < count; ++tried) {
            auto port = static_cast<std::uint16_t>(first + next++ % count);
            if (claimed(port) && tcp_port_free(port)) return port;
        }
    }
    HeldPort probe(HeldPort::Kind::tcp_listener, "127.0.0.1");
    if (!probe.held()) throw std::runtime_error("cannot bind a loopback port");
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
