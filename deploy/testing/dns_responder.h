#pragma once
// A DNS server over UDP for the tests: it answers A queries for the names it is given, with no
// record for any other type (AAAA, say) and NXDOMAIN for any other name; or, silent, it reads
// every query and answers none, as a dead server does. It serves on one address and port of its
// own thread until destroyed.
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>

class DnsResponder {
public:
    // `ipv4` maps names (case does not matter, no final dot) to dotted addresses; port 0 lets
    // the system choose. Throws std::runtime_error when it cannot listen there.
    DnsResponder(const std::string& address, std::uint16_t port,
                 std::map<std::string, std::string> ipv4, bool silent = false);
    ~DnsResponder();
    DnsResponder(const DnsResponder&) = delete;
    DnsResponder& operator=(const DnsResponder&) = delete;

    std::uint16_t port() const { return port_; }
    std::size_t queries() const { return queries_; }  // received so far, answered or not

private:
    void serve();

    std::map<std::string, std::string> ipv4_;
    bool silent_;
    int socket_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<std::size_t> queries_{0};
    std::thread thread_;
};
