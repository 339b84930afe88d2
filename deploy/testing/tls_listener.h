#pragma once
// The listening half of the tests' TLS servers (the HTTPS server, the proxy): a socket on
// 127.0.0.1 with a port of the system's choosing, a certificate of its own, and a thread for each
// connection, which gets the connection after its TLS handshake.
#include "test_ca.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

struct ssl_st;  // OpenSSL's SSL

class TlsListener {
public:
    // Runs on the connection's thread, SIGPIPE blocked; when it returns, the connection is shut
    // down and closed.
    using Serve = std::function<void(ssl_st* ssl, int fd)>;

    TlsListener(const CertificatePair& identity, Serve serve);
    // Stops accepting, shuts down every connection still open (and every socket tracked), and
    // waits for their threads.
    ~TlsListener();
    TlsListener(const TlsListener&) = delete;
    TlsListener& operator=(const TlsListener&) = delete;

    std::uint16_t port() const { return port_; }

    // Another socket a connection's thread has open (a tunnel's far end), shut down at the end
    // too; untracked before the thread closes it.
    void track(int fd);
    void untrack(int fd);

private:
    void accept_loop();
    void serve(int fd);

    Serve serve_;
    void* tls_ = nullptr;  // SSL_CTX
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread acceptor_;

    std::mutex mutex_;
    std::condition_variable all_closed_;
    std::set<int> open_sockets_;
    std::size_t running_ = 0;
};
