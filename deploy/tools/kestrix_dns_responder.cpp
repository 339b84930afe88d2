// A DNS server over UDP for the tests of the self-contained build (in a network namespace of the
// test's own, where it may take port 53): it answers A queries for the names given with
// --answer NAME=ADDRESS, NXDOMAIN for others; with --silent it answers nothing, as a dead server.
// Runs until SIGTERM or SIGINT.
#include "dns_responder.h"
#include "loopback_tool.h"

#include <CLI/CLI.hpp>

#include <map>
#include <stdexcept>

int main(int argc, char** argv) {
    std::string address = "127.0.0.1", port_file;
    std::uint16_t port = 0;
    std::vector<std::string> answers;
    bool silent = false;
    CLI::App app{"A DNS server over UDP that answers A queries for the names given"};
    app.add_option("--listen", address, "IPv4 address to serve on");
    app.add_option("--port", port, "Port to serve on (default: one the system chooses)");
    app.add_option("--answer", answers, "NAME=ADDRESS, an A record to answer with");
    app.add_flag("--silent", silent, "Answer nothing");
    app.add_option("--port-file", port_file, "File that receives the port");
    CLI11_PARSE(app, argc, argv);

    return run_until_stopped("kestrix-dns-responder", port_file,
                             [&](const ServeUntilStopped& serve_until_stopped) {
                                 std::map<std::string, std::string> ipv4;
                                 for (const std::string& answer : answers) {
                                     std::size_t equals = answer.find('=');
                                     if (equals == std::string::npos)
                                         throw std::runtime_error("not NAME=ADDRESS: " + answer);
                                     ipv4[answer.substr(0, equals)] = answer.substr(equals + 1);
                                 }
                                 DnsResponder responder(address, port, std::move(ipv4), silent);
                                 serve_until_stopped(responder.port());
                             });
}
