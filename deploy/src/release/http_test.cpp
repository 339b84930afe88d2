// The HTTP client in-process against a real HTTPS server on loopback, trusted through the
// environment. The stall interval's cases take seconds: stall_test.cpp, with the label heavy.
#include "release/http.h"

#include "https_server.h"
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
    HttpResponse response = text_response(200, std::string(1000000, 'b'));
    HttpsServer server(certificates.server, [&](const HttpRequest&) { return response; });

    Fetched head_refused = fetch(server.base_url() + "/x", false);
    EXPECT_EQ(head_refused.stage, HttpStage::aborted);
    EXPECT_FALSE(head_refused.status);
    EXPECT_EQ(head_refused.body, "");

    int chunks = 0;
    HttpHandlers handlers;
    handlers.on_body = [&](std::string_view) {
        ++chunks;
        return false;
    };
    HttpStage stage = HttpStage::complete;
    Status body_refused = http_get(server.base_url() + "/x", handlers, &stage);
    EXPECT_EQ(stage, HttpStage::aborted);
    ASSERT_FALSE(body_refused);
    EXPECT_EQ(body_refused.error().message, "Failed writing received data to disk/application");
    EXPECT_EQ(chunks, 1);
}

TEST_F(HttpClient, BodyCutShortIsAFailureAfterTheHead) {
    HttpResponse response = text_response(200, std::string(3000, 'x'));
    response.announced_length = 100000;
    HttpsServer server(certificates.server, [&](const HttpRequest&) { return response; });
    Fetched fetched = fetch(server.base_url() + "/x");
    EXPECT_EQ(fetched.stage, HttpStage::body_failed);
    EXPECT_EQ(fetched.head.content_length, 100000);
    EXPECT_EQ(fetched.body.size(), 3000u);
    ASSERT_FALSE(fetched.status);
    const Error& error = fetched.status.error();
    EXPECT_EQ(error.message, "Transferred a partial file");
    ASSERT_EQ(error.causes.size(), 1u) << fetched.failure();
    EXPECT_TRUE(error.causes[0].starts_with("transfer closed with 97000 bytes remaining"))
        << fetched.failure();
}

TEST_F(HttpClient, TenRedirectsAreFollowedTheEleventhIsAnError) {
    // /hop/N redirects to /hop/N-1; /hop/0 is the document.
    HttpsServer server(certificates.server, [](const HttpRequest& request) {
        int n = std::stoi(request.target.substr(5));
        if (n == 0) return text_response(200, "arrived");
        HttpResponse hop = redirect_response("/hop/" + std::to_string(n - 1), n % 2 ? 302 : 301);
        hop.body = "moved";  // a redirect's own body is not the response's
        return hop;
    });
    Fetched ten = fetch(server.base_url() + "/hop/10");
    EXPECT_EQ(ten.stage, HttpStage::complete) << ten.failure();
    EXPECT_EQ(ten.heads, 1);
    EXPECT_EQ(ten.head.status, 200);
    EXPECT_EQ(ten.body, "arrived");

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
    std::string hashed = dir / "hashed";
    std::filesystem::create_directory(hashed);
    std::filesystem::copy_file(certificates.ca, hashed + "/ca.pem");
    ASSERT_EQ(std::system(("openssl rehash " + hashed + " 2>/dev/null").c_str()), 0);

    // The file names a CA that signed nothing here: only the directory can vouch for the server.
    ScopedEnvironment directory_only(
        {{"SSL_CERT_FILE", certificates.untrusted_ca}, {"SSL_CERT_DIR", hashed}});
    EXPECT_EQ(fetch(server.base_url() + "/").failure(), "");
    ScopedEnvironment neither(EnvironmentChanges{{"SSL_CERT_DIR", dir / "empty"}});
    Fetched refused = fetch(server.base_url() + "/");
    EXPECT_EQ(refused.stage, HttpStage::no_response);
    EXPECT_NE(refused.failure().find("SSL certificate problem"), std::string::npos)
        << refused.failure();
}

TEST_F(HttpClient, ProxyFromTheEnvironment) {
    HttpsServer server(certificates.server,
                       [](const HttpRequest&) { return text_response(200, "{}"); });
    ScopedEnvironment proxy({{"https_proxy", "http://127.0.0.1:9"},
                             {"no_proxy", std::nullopt},
                             {"NO_PROXY", std::nullopt}});
    Fetched through_proxy = fetch(server.base_url() + "/");
    EXPECT_EQ(through_proxy.stage, HttpStage::no_response);
    EXPECT_NE(through_proxy.failure().find("port 9"), std::string::npos) << through_proxy.failure();
    ScopedEnvironment bypass(EnvironmentChanges{{"no_proxy", "127.0.0.1"}});
    EXPECT_EQ(fetch(server.base_url() + "/").failure(), "");
    EXPECT_TRUE(server.requests().size() == 1);
}

TEST_F(HttpClient, HeadCarriesTheReasonPhraseAsSent) {
    struct Case {
        int status;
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
        EXPECT_EQ(status_text(fetched.head), c.text);
    }
}

// The client's connection asks for keep-alive probes, which begin within the stall interval.
TEST_F(HttpClient, ConnectionIsKeptAlive) {
    ScopedEnvironment short_interval(EnvironmentChanges{{"KESTRIX_STALL_SECONDS", "30"}});
    HttpsServer server(certificates.server,
                       [](const HttpRequest&) { return text_response(200, "{}"); });
    int keepalive = -1, idle = -1;
    HttpHandlers handlers;
    handlers.on_body = [&](std::string_view) {
        for (int fd = 0; fd < 1024; ++fd) {
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
                peer.sin_family != AF_INET || ntohs(peer.sin_port) != server.port())
                continue;
            socklen_t size = sizeof keepalive;
            getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &size);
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
    int network_sockets = 0;
};

Inheritable inheritable_now() {
    Inheritable found;
    DIR* fds = opendir("/proc/self/fd");
    while (dirent* entry = readdir(fds)) {
        if (entry->d_name[0] == '.') continue;
        int fd = std::atoi(entry->d_name);
        if (fd == dirfd(fds) || fcntl(fd, F_GETFD) & FD_CLOEXEC) continue;
        ++found.descriptors;
        int domain = 0;
        socklen_t length = sizeof domain;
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
    Inheritable before = inheritable_now(), during;
    HttpHandlers handlers;
    handlers.on_body = [&](std::string_view) {
        during = inheritable_now();
        return true;
    };
    EXPECT_TRUE(http_get(server.base_url() + "/", handlers));
    EXPECT_EQ(during.network_sockets, 0);
    EXPECT_EQ(inheritable_now().descriptors, before.descriptors);
}

}  // namespace
