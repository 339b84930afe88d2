// An https:// proxy on 127.0.0.1 for the tests of the self-contained build: CONNECT tunnels to
// loopback ports, over TLS with a CA of its own, written as ca.pem into --cert-dir (beside
// untrusted-ca.pem, a CA that vouches for nothing here). Runs until SIGTERM or SIGINT. Point the
// installer at it with https_proxy=https://127.0.0.1:PORT and its CA in the trust store. With
// --authentication-required it answers every CONNECT 407, whatever credentials come.
#include "connect_proxy.h"
#include "loopback_tool.h"

#include <CLI/CLI.hpp>

int main(int argc, char** argv) {
    std::string cert_dir, port_file;
    bool authentication_required = false;
    CLI::App app{"An https:// CONNECT proxy on 127.0.0.1 that tunnels to loopback ports"};
    app.add_option("--cert-dir", cert_dir, "Directory that receives ca.pem and the proxy's keys")
        ->required();
    app.add_option("--port-file", port_file, "File that receives the port");
    app.add_flag("--authentication-required", authentication_required,
                 "Answer every CONNECT with 407 Proxy Authentication Required");
    CLI11_PARSE(app, argc, argv);

    return run_until_stopped(
        "kestrix-connect-proxy", port_file, [&](const ServeUntilStopped& serve_until_stopped) {
            ConnectProxy proxy(make_test_certificates(cert_dir).server,
                               authentication_required ? ProxyAnswer::authentication_required
                                                       : ProxyAnswer::tunnel);
            serve_until_stopped(proxy.port());
        });
}
