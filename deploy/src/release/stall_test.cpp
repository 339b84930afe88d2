// Transfers against a server that goes silent or trickles, in-process, with a stall interval of
// two seconds: the HTTP client and the lookup. Each case waits out the interval, so they carry the
// label heavy, one test a case so that a parallel run spreads them.
#include "release/http.h"

#include "held_port.h"
#include "https_server.h"
#include "transfer_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>

namespace {

using namespace transfer_testing;

const EnvironmentChanges short_stall_interval{{"KESTRIX_STALL_SECONDS", "2"}};

const std::string too_slow =
    "Operation too slow. Less than 1 bytes/sec transferred the last 2 seconds";

struct SilentServerCase {
    const char* name;
    Silence silence;
    std::string body;
    HttpStage stage;
    std::string failure;
};
void PrintTo(const SilentServerCase& c, std::ostream* out) {
    *out << c.name;
}

class SilentServer : public HttpClient, public testing::WithParamInterface<SilentServerCase> {
protected:
    ScopedEnvironment short_interval{short_stall_interval};
};

// Silence ends a transfer within the stall interval, wherever it falls, as a cut connection does:
// before the head the client reports no response, after it a failed body.
TEST_P(SilentServer, EndsTheTransfer) {
    const SilentServerCase& c = GetParam();
    HeldPort never_accepted(HeldPort::Kind::tcp_listener, "127.0.0.1");
    ASSERT_TRUE(never_accepted.held());
    HttpResponse response = text_response(200, c.body);
    response.announced_length = 100000;
    response.silence = c.silence;
    HttpsServer server(certificates.server, [&](const HttpRequest&) { return response; });
    bool handshake = c.silence != Silence::never;
    std::uint16_t port = handshake ? server.port() : never_accepted.port();
    Fetched fetched = fetch("https://127.0.0.1:" + std::to_string(port) + "/x");
    EXPECT_EQ(fetched.stage, c.stage);
    EXPECT_TRUE(fetched.failure().starts_with(c.failure)) << fetched.failure();
    EXPECT_EQ(fetched.body, c.body);
}

INSTANTIATE_TEST_SUITE_P(
    HttpClient, SilentServer,
    testing::Values(SilentServerCase{"NoTlsHandshake", Silence::never, "", HttpStage::no_response,
                                     "Timeout was reached: "},
                    SilentServerCase{"NoHead", Silence::before_head, "", HttpStage::no_response,
                                     "Timeout was reached: " + too_slow},
                    SilentServerCase{"HeadOnly", Silence::after_head, "", HttpStage::body_failed,
                                     "Timeout was reached: " + too_slow},
                    SilentServerCase{"MidBody", Silence::after_body, std::string(3000, 'x'),
                                     HttpStage::body_failed, "Timeout was reached: " + too_slow}),
    [](const auto& test) { return std::string(test.param.name); });

// A transfer that moves is never cut, however long it takes: here a byte each half second, for
// twice the stall interval.
TEST_F(HttpClient, SlowTransferIsNotCut) {
    ScopedEnvironment short_interval(short_stall_interval);
    HttpResponse response = text_response(200, "unhurry");
    response.byte_pause = std::chrono::milliseconds(500);
    HttpsServer server(certificates.server, [&](const HttpRequest&) { return response; });
    Fetched fetched = fetch(server.base_url() + "/x");
    EXPECT_EQ(fetched.failure(), "");
    EXPECT_EQ(fetched.body, "unhurry");
}

struct SilentServiceCase {
    const char* name;
    Silence silence;
    std::string message;
};
void PrintTo(const SilentServiceCase& c, std::ostream* out) {
    *out << c.name;
}

class SilentService : public LatestVersionLookup,
                      public testing::WithParamInterface<SilentServiceCase> {};

// A silent service ends the lookup within the stall interval: before its head as a lookup without
// an answer, after it as a listing that could not be read.
TEST_P(SilentService, EndsTheLookup) {
    ReleaseSite site;
    point_at(site);
    ScopedEnvironment short_interval(short_stall_interval);
    std::string url = site.base_url() + site.lookup_path();
    HttpResponse silent = text_response(200, R"({"versions":["1.2.0"]})");
    silent.silence = GetParam().silence;
    site.serve_lookup(silent);
    EXPECT_EQ(looked_up(), "Error: " + GetParam().message + url +
                               "'\n\nCaused by:\n    0: Timeout was reached\n    1: " + too_slow +
                               "\n");
}

INSTANTIATE_TEST_SUITE_P(
    LatestVersionLookup, SilentService,
    testing::Values(SilentServiceCase{"BeforeTheHead", Silence::before_head,
                                      "Failed to look up the newest version at '"},
                    SilentServiceCase{"AfterTheHead", Silence::after_head,
                                      "Failed to read the version listing from '"}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
