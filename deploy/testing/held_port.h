#pragma once
// A loopback socket that holds a port for as long as the object lives, so that tests can make a
// port taken, and a way to find a port that nothing holds.
#include <cstdint>
#include <string>

class HeldPort {
public:
    enum class Kind { tcp_listener, udp };
    // Binds `address` ("127.0.0.1" or "::1") at `port` (0: any free port). held() tells whether
    // it worked; the port may be in use by something else.
    HeldPort(Kind kind, const std::string& address, std::uint16_t port = 0);
    ~HeldPort();
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    bool held() const { return fd_ >= 0; }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A TCP port that nothing listens on, on either family, and that no other test process of this
// machine is handed while this one lives.
std::uint16_t unused_port();

// What an HTTP server on the loopback port answers to a GET, trying up to `attempts` times 25 ms
// apart while nothing listens there; "" when nothing answered.
std::string loopback_http_get(std::uint16_t port, int attempts = 200);
