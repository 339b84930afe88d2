// The HTTP client in-process against a real HTTPS server on loopback, trusted through the
// environment. The stall interval's cases take seconds: stall_test.cpp, with the label heavy.
#include "release/http.h"

#include "connect_proxy.h"
#include "https_server.h"
#include "release/trust_store.h"
#include "transfer_fixture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace {

using namespace transfer_testing;

// Each case is a 404 on purpose: http_get counts a delivered body as success whatever the status,
// so an error page goes through the same path as a 200. The announced length has to tell an empty
// body (0) from one that announces nothing (-1).
TEST_F(HttpClient, HeadAnnouncesTheLengthBeforeTheBody) {
    struct Case {
        BodyFraming framing;
        std::string body;
        std::int64_t announced;
    };
    const Case cases[] = {
        {BodyFraming::content_length, "hello", 5},
        {BodyFraming::content_length, "", 0},
        {BodyFraming::chunked, std::string(100000, 'c'), -1},
        {BodyFraming::close_delimited, "until the end", -1},
    };
    HttpResponse response;
    // The handler captures `response` by reference, so the loop changes the server's next answer
    // by assigning to it. That works because fetch returns before the next case assigns.
    HttpsServer server(certificates.server, [&](const HttpRequest&) { return response; });
    for (const auto& c : cases) {
        response = text_response(404, c.body);
        response.framing = c.framing;
        Fetched fetched = fetch(server.base_url() + "/x");
        EXPECT_EQ(fetched.stage, HttpStage::complete) << fetched.failure();
        EXPECT_TRUE(fetched.status);
        EXPECT_EQ(fetched.heads, 1);
        EXPECT_EQ(fetched.head.status, 404);
        EXPECT_EQ(fetched.head.content_length, c.announced);
        EXPECT_EQ(fetched.body, c.body);
    }
}

// A handler that returns false ends the transfer at once, with curl's description of the stop.
TEST_F(HttpClient, RefusingHandlerStopsTheTransfer) {
    // A million bytes is far more than libcurl hands over in one write callback by default (16
    // KB), so a transfer that went on after a refusal would show up in the chunk count.
    HttpResponse response = text_response(200, std::string(1000000, 'b'));
    HttpsServer server(certificates.server, [&](const HttpRequest&) { return response; });

    Fetched head_refused = fetch(server.base_url() + "/x", false);
    EXPECT_EQ(head_refused.stage, HttpStage::aborted);
    EXPECT_FALSE(head_refused.status);
    EXPECT_EQ(head_refused.body, "");

    int chunks = 0;
    // on_head stays empty here, so http_get has to accept a handler that is not set; calling an
    // empty std::function would throw inside curl's callback.
    HttpHandlers handlers;
    handlers.on_body = [&](std::string_view) {
        ++chunks;
        return false;
    };
    // Starts as the value the test must not end with, so an http_get that left `stage` unwritten
    // would fail the check.
    HttpStage stage = HttpStage::complete;
    Status body_refused = http_get(server.base_url() + "/x", handlers, &stage);
    EXPECT_EQ(stage, HttpStage::aborted);
    ASSERT_FALSE(body_refused);
    // This is curl's fixed text for a write callback that did not take its data; the stage, not
    // the message, tells a caller that its own handler stopped the transfer.
    EXPECT_EQ(body_refused.error().message, "Failed writing received data to disk/application");
    EXPECT_EQ(chunks, 1);
}

// The server promises 100000 bytes and sends 3000, so curl misses 100000 - 3000 = 97000 when the
// connection ends. The stage has to be body_failed and not no_response, because the head had
// already been reported.
TEST_F(HttpClient, BodyCutShortIsAFailureAfterTheHead) {
    HttpResponse response = text_response(200, std::string(3000, 'x'));
    response.announced_length = 100000;
    HttpsServer server(certificates.server, [&](const HttpRequest&) { return response; });
    Fetched fetched = fetch(server.base_url() + "/x");
    EXPECT_EQ(fetched.stage, HttpStage::body_failed);
    EXPECT_EQ(fetched.head.content_length, 100000);
    // The bytes that did arrive were passed to the handler before the failure was known. A caller
    // that stores chunks as they come must therefore wait for the returned status before using
    // them.
    EXPECT_EQ(fetched.body.size(), 3000u);
    ASSERT_FALSE(fetched.status);
    const Error& error = fetched.status.error();
    EXPECT_EQ(error.message, "Transferred a partial file");
    // The message is curl's general text for the error code and the single cause is its detail
    // about this transfer. The assertion also guards the index into causes below.
    ASSERT_EQ(error.causes.size(), 1u) << fetched.failure();
    EXPECT_TRUE(error.causes[0].starts_with("transfer closed with 97000 bytes remaining"))
        << fetched.failure();
}

TEST_F(HttpClient, TenRedirectsAreFollowedTheEleventhIsAnError) {
    // /hop/N redirects to /hop/N-1; /hop/0 is the document.
    HttpsServer server(certificates.server, [](const HttpRequest& request) {
        // Drops the five characters of "/hop/": "/hop/10" gives 10.
        int n = std::stoi(request.target.substr(5));
        if (n == 0) return text_response(200, "arrived");
        // Odd hops answer 302 and even ones 301, so a chain covers both statuses. The Location is
        // a bare path, which curl resolves against the address it has just fetched.
        HttpResponse hop = redirect_response("/hop/" + std::to_string(n - 1), n % 2 ? 302 : 301);
        hop.body = "moved";  // a redirect's own body is not the response's
        return hop;
    });
    // Hops 10 down to 1 make exactly ten redirects and /hop/0 answers. One head and the body
    // "arrived" show that neither the heads nor the "moved" bodies of the redirects reach the
    // handlers.
    Fetched ten = fetch(server.base_url() + "/hop/10");
    EXPECT_EQ(ten.stage, HttpStage::complete) << ten.failure();
    EXPECT_EQ(ten.heads, 1);
    EXPECT_EQ(ten.head.status, 200);
    EXPECT_EQ(ten.body, "arrived");

    // Ten redirects lead from /hop/11 to /hop/1, whose own redirect would be the eleventh. No
    // final response exists at that point, so on_head is not called and the stage is no_response.
    Fetched eleven = fetch(server.base_url() + "/hop/11");
    EXPECT_EQ(eleven.stage, HttpStage::no_response);
    EXPECT_EQ(eleven.heads, 0);
    EXPECT_EQ(eleven.failure(),
              "Number of redirects hit maximum amount: Maximum (10) redirects followed");

    // Without a Location a 3xx is the response itself.
    HttpsServer plain(certificates.server,
                      [](const HttpRequest&) { return text_response(304, ""); });
    EXPECT_EQ(fetch(plain.base_url() + "/").head.status, 304);
}

// The answer to an https request points to a plain http address. The redirect's own head must not
// be handed over as if it were the response, hence zero heads and the same stage as for a failed
// connection.
TEST_F(HttpClient, RedirectsNeverLeaveTls) {
    HttpsServer server(certificates.server, [](const HttpRequest&) {
        return redirect_response("http://127.0.0.1:9/plain");
    });
    Fetched fetched = fetch(server.base_url() + "/");
    EXPECT_EQ(fetched.stage, HttpStage::no_response);
    EXPECT_FALSE(fetched.status);
    EXPECT_EQ(fetched.heads, 0);
}

TEST_F(HttpClient, TrustFromSslCertDir) {
    HttpsServer server(certificates.server,
                       [](const HttpRequest&) { return text_response(200, "{}"); });
    // OpenSSL finds a CA in a directory by a file name made from the hash of its subject, so a
    // copy called ca.pem is not enough. `openssl rehash` adds the hashed names.
    std::string hashed = dir / "hashed";
    std::filesystem::create_directory(hashed);
    std::filesystem::copy_file(certificates.ca, hashed + "/ca.pem");
    ASSERT_EQ(std::system(("openssl rehash " + hashed + " 2>/dev/null").c_str()), 0);

    // The file names a CA that signed nothing here: only the directory can vouch for the server.
    ScopedEnvironment directory_only(
        {{"SSL_CERT_FILE", certificates.untrusted_ca}, {"SSL_CERT_DIR", hashed}});
    EXPECT_EQ(fetch(server.base_url() + "/").failure(), "");
    // Changes the directory alone; SSL_CERT_FILE still names the unrelated CA from the scope
    // above. With nothing left to vouch for the server, the handshake must fail before any head.
    ScopedEnvironment neither(EnvironmentChanges{{"SSL_CERT_DIR", dir / "empty"}});
    Fetched refused = fetch(server.base_url() + "/");
    EXPECT_EQ(refused.stage, HttpStage::no_response);
    EXPECT_NE(refused.failure().find("SSL certificate problem"), std::string::npos)
        << refused.failure();
}

TEST_F(HttpClient, ProxyFromTheEnvironment) {
    HttpsServer server(certificates.server,
                       [](const HttpRequest&) { return text_response(200, "{}"); });
    // Port 9 stands for a proxy that does not answer, and an error naming that port proves the
    // client went there instead of to the server. Both spellings of no_proxy are removed because
    // curl reads either, and an inherited one could exempt 127.0.0.1.
    ScopedEnvironment proxy({{"https_proxy", "http://127.0.0.1:9"},
                             {"no_proxy", std::nullopt},
                             {"NO_PROXY", std::nullopt}});
    Fetched through_proxy = fetch(server.base_url() + "/");
    EXPECT_EQ(through_proxy.stage, HttpStage::no_response);
    EXPECT_NE(through_proxy.failure().find("port 9"), std::string::npos) << through_proxy.failure();
    // https_proxy is still set from the outer scope, so success here comes from no_proxy alone.
    // The single request counted below is this one; the first fetch did not get past the proxy.
    ScopedEnvironment bypass(EnvironmentChanges{{"no_proxy", "127.0.0.1"}});
    EXPECT_EQ(fetch(server.base_url() + "/").failure(), "");
    EXPECT_TRUE(server.requests().size() == 1);
}

// A CA directory as OpenSSL's tools make one: the certificates under their hashed names.
std::string hashed_directory(const std::string& path, const std::vector<std::string>& cas) {
    std::filesystem::create_directory(path);
    for (std::size_t i = 0; i < cas.size(); ++i)
        std::filesystem::copy_file(cas[i], path + "/ca" + std::to_string(i) + ".pem");
    // ADD_FAILURE rather than an ASSERT, which expands to a plain `return;` and does not compile
    // in a function that returns a value. The path is returned even then, so the call can stand
    // inside a table of cases.
    if (std::system(("openssl rehash " + path + " 2>/dev/null").c_str()) != 0)
        ADD_FAILURE() << "openssl rehash " << path;
    return path;
}

// An https:// proxy is trusted by the store chosen for the server, and nothing else: a refusal
// says whose certificate it was, and, when the store holds nothing, that it does.
TEST_F(HttpClient, AnHttpsProxyIsTrustedByTheServersStore) {
    HttpsServer server(certificates.server,
                       [](const HttpRequest&) { return text_response(200, "{}"); });
    // The second CA gets a directory of its own, apart from the files behind `certificates`. Two
    // unrelated CAs are what lets the cases trust the proxy without the server and the other way
    // round.
    std::filesystem::create_directory(dir / "proxy-ca");
    TestCertificates own = make_test_certificates(dir / "proxy-ca");  // the proxy's own CA
    ConnectProxy proxy(own.server);
    const std::string both = dir / "both.pem";
    // A PEM bundle is just certificates one after another, so joining the two files gives a store
    // that trusts both CAs.
    write_file(both, read_file(certificates.ca) + read_file(own.ca));
    const std::string empty = dir / "empty";
    std::filesystem::create_directory(empty);
    ScopedEnvironment through({{"https_proxy", proxy.url()}, {"no_proxy", std::nullopt}});

    const std::string unverified =
        "SSL peer certificate or SSH remote key was not OK: SSL certificate problem: unable to "
        "get local issuer certificate: ";
    const std::string at = "the proxy at 127.0.0.1 port " + std::to_string(proxy.port());
    struct Case {
        const char* what;
        std::optional<std::string> file, directory;
        std::string failure;
    };
    const Case cases[] = {
        {"a bundle of both CAs", both, std::nullopt, ""},
        {"a directory of both", std::nullopt,
         hashed_directory(dir / "both", {certificates.ca, own.ca}), ""},
        {"the server's CA alone", certificates.ca, std::nullopt,
         unverified + "the proxy's certificate was refused (" + at + ")"},
        {"the proxy's CA alone", own.ca, std::nullopt,
         unverified + "the server's certificate was refused, reached through " + at},
        {"an empty directory", std::nullopt, empty,
         unverified + "the proxy's certificate was refused (" + at +
             "): " + empty_trust_store_text({"", empty})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Sets or clears both variables for each case, so a store left over from the surrounding
        // environment cannot vouch for a certificate the case means to be refused.
        ScopedEnvironment store({{"SSL_CERT_FILE", c.file}, {"SSL_CERT_DIR", c.directory}});
        EXPECT_EQ(fetch(server.base_url() + "/").failure(), c.failure);
    }
    // A tunnel for each case the proxy was trusted in; a request for each the server was.
    EXPECT_EQ(proxy.targets(),
              std::vector<std::string>(3, "127.0.0.1:" + std::to_string(server.port())));
    // The bundle, the directory of both and the proxy's CA alone each open a tunnel, which makes
    // three. In the last of these the server's certificate is refused inside the tunnel, so two
    // requests arrive.
    EXPECT_EQ(server.requests().size(), 2u);
}

// SSL_CERT_DIR alone, naming a directory that vouches for nobody: said like an empty machine.
TEST_F(HttpClient, ACertificateDirectoryWithoutHashedNamesIsSaidToHoldNothing) {
    HttpsServer server(certificates.server,
                       [](const HttpRequest&) { return text_response(200, "{}"); });
    // This directory does contain the right CA, but under the plain name ca.pem, where OpenSSL
    // does not look. To the client it is as good as empty, and the message has to say how to mend
    // that.
    std::string unhashed = dir / "unhashed";
    std::filesystem::create_directory(unhashed);
    std::filesystem::copy_file(certificates.ca, unhashed + "/ca.pem");
    const std::string missing = dir / "missing";
    for (const auto& [directory, what] :
         {std::pair{unhashed,
                    ", which holds no certificates under hashed names (such as "
                    "5ed36f99.0); run openssl rehash on it"},
          {missing,
           ", which is missing; point it at a directory of certificates under hashed "
           "names"}}) {
        ScopedEnvironment store({{"SSL_CERT_FILE", std::nullopt}, {"SSL_CERT_DIR", directory}});
        Fetched refused = fetch(server.base_url() + "/");
        // error() may be read only on a failed status, so the test stops here if the fetch went
        // through. The hint is compared as the last cause, after whatever curl reported itself.
        ASSERT_FALSE(refused.status);
        EXPECT_EQ(refused.status.error().causes.back(),
                  "no trusted certificates found: SSL_CERT_DIR is " + directory + what +
                      ", or set SSL_CERT_FILE to a bundle of them");
    }
}

TEST_F(HttpClient, HeadCarriesTheReasonPhraseAsSent) {
    struct Case {
        int status;
        // Three states: nullopt leaves the phrase to the server, an empty string sends a status
        // line without one, and other text is sent as it stands.
        std::optional<std::string> sent;  // default: the server's usual phrase
        std::string reason;
        std::string text;
    };
    const Case cases[] = {
        {404, std::nullopt, "Not Found", "404 Not Found"},
        {404, "Nothing Here", "Nothing Here", "404 Nothing Here"},
        {410, "", "", "410 Gone"},  // none sent: the standard one
        {599, "", "", "599"},
        {500, "\x1b[2Jgone", "\x1b[2Jgone", "500 Internal Server Error"},  // never shown as sent
    };
    HttpResponse response;
    HttpsServer server(certificates.server, [&](const HttpRequest&) { return response; });
    for (const auto& c : cases) {
        response = text_response(c.status, "page");
        response.reason = c.sent;
        Fetched fetched = fetch(server.base_url() + "/x");
        EXPECT_EQ(fetched.head.status, c.status);
        EXPECT_EQ(fetched.head.reason, c.reason) << c.status;
        // head.reason keeps the raw bytes, while status_text decides what may be shown. The escape
        // byte 0x1b is not printable ASCII, so that phrase gives way to the standard one; 599 has
        // no standard phrase and stays a bare number.
        EXPECT_EQ(status_text(fetched.head), c.text);
    }
}

// The client's connection asks for keep-alive probes, which begin within the stall interval.
TEST_F(HttpClient, ConnectionIsKeptAlive) {
    ScopedEnvironment short_interval(EnvironmentChanges{{"KESTRIX_STALL_SECONDS", "30"}});
    HttpsServer server(certificates.server,
                       [](const HttpRequest&) { return text_response(200, "{}"); });
    // -1 is neither a valid flag nor a valid idle time, so the checks below fail if the scan finds
    // no matching socket.
    int keepalive = -1, idle = -1;
    HttpHandlers handlers;
    // The options are read inside on_body because the client's socket is open then; http_get
    // cleans up its client before it returns.
    handlers.on_body = [&](std::string_view) {
        // The server runs in this process too, so both ends of the connection have descriptors
        // here. The client's end is the one whose peer has the server's port; the server's end
        // sees the client's own port as its peer. Descriptors that are not connected sockets fail
        // getpeername and are skipped.
        for (int fd = 0; fd < 1024; ++fd) {
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
                peer.sin_family != AF_INET || ntohs(peer.sin_port) != server.port())
                continue;
            socklen_t size = sizeof keepalive;
            getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &size);
            // getsockopt writes the actual length back through this argument, so it is set afresh
            // before the second call.
            size = sizeof idle;
            getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &size);
        }
        return true;
    };
    EXPECT_TRUE(http_get(server.base_url() + "/", handlers));
    EXPECT_EQ(keepalive, 1);
    EXPECT_GE(idle, 1);
    EXPECT_LT(idle, 30);
}

// Descriptors that a program started now would inherit, and how many of them are network
// sockets.
struct Inheritable {
    int descriptors = 0;
    // A subset of `descriptors`: an inheritable network socket is counted in both.
    int network_sockets = 0;
};

Inheritable inheritable_now() {
    Inheritable found;
    DIR* fds = opendir("/proc/self/fd");
    while (dirent* entry = readdir(fds)) {
        if (entry->d_name[0] == '.') continue;
        int fd = std::atoi(entry->d_name);
        // Skips the descriptor that opendir itself holds for this listing, and those marked
        // close-on-exec, which an exec'd program does not receive.
        if (fd == dirfd(fds) || fcntl(fd, F_GETFD) & FD_CLOEXEC) continue;
        ++found.descriptors;
        int domain = 0;
        socklen_t length = sizeof domain;
        // On a descriptor that is not a socket getsockopt fails, so files and pipes count only as
        // descriptors. Unix-domain sockets are left out by the domain check.
        if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 &&
            (domain == AF_INET || domain == AF_INET6))
            ++found.network_sockets;
    }
    closedir(fds);
    return found;
}

// A service started after a transfer must inherit nothing of the client's; its connection is
// not inheritable even while it is open.
TEST_F(HttpClient, NothingIsLeftToInherit) {
    HttpsServer server(certificates.server,
                       [](const HttpRequest&) { return text_response(200, "{}"); });
    // Taken after the server has started, so its descriptors belong to the baseline and the final
    // comparison shows just what the transfer left behind.
    Inheritable before = inheritable_now(), during;
    HttpHandlers handlers;
    handlers.on_body = [&](std::string_view) {
        during = inheritable_now();
        return true;
    };
    EXPECT_TRUE(http_get(server.base_url() + "/", handlers));
    // An absolute zero rather than a difference: it covers every IPv4 and IPv6 socket of the
    // process, so the test server's own must be close-on-exec as well.
    EXPECT_EQ(during.network_sockets, 0);
    EXPECT_EQ(inheritable_now().descriptors, before.descriptors);
}

}  // namespace
