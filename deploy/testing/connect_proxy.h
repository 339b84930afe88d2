#pragma once
// An https:// proxy on 127.0.0.1 for the tests: TLS with a certificate of its own, then one
// CONNECT request a connection, tunnelled to a port on 127.0.0.1 (any other host is refused with
// 403), the bytes relayed both ways as they come. Or a proxy that takes no password: every
// CONNECT answered 407.
#include "test_ca.h"
#include "tls_listener.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

enum class ProxyAnswer {
    tunnel,
    authentication_required,  // 407, whatever credentials came
};

class ConnectProxy {
public:
    explicit ConnectProxy(const CertificatePair& identity,
                          ProxyAnswer answer = ProxyAnswer::tunnel);
    ~ConnectProxy() = default;  // stops accepting, ends open tunnels, waits for their threads
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    std::uint16_t port() const { return listener_->port(); }
    std::string url() const;  // "https://127.0.0.1:PORT"
    // The targets of the CONNECT requests so far ("127.0.0.1:4433"), in order.
    std::vector<std::string> targets() const;

private:
    void serve(struct ssl_st* ssl);

    ProxyAnswer answer_;
    mutable std::mutex mutex_;
    std::vector<std::string> targets_;
    std::unique_ptr<TlsListener> listener_;  // last: its threads end before the rest goes
};
