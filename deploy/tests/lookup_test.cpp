// The newest-version lookup against a real HTTPS server on loopback, trusted through the
// environment.
#include "release/lookup.h"
#include "settings/config.h"

#include "release/http.h"
#include "release_site.h"
#include "run/failure.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// The test process pointed at a ReleaseSite the way a run is, through the environment.
class LatestVersionLookup : public testing::Test {
protected:
    // googletest runs this once before the first test of the suite, so the lookups share one
    // initialisation of the HTTP runtime.
    static void SetUpTestSuite() { ASSERT_TRUE(init_http_runtime()); }

    void point_at(const ReleaseSite& site) {
        // The old object has to go first. A plain assignment would build the new ScopedEnvironment
        // while the old one still exists, and the old one's destructor would then run after the
        // new one's constructor.
        environment_.reset();
        environment_ = std::make_unique<ScopedEnvironment>(site.environment());
    }

    // The version, or the error report a run prints.
    std::string looked_up() {
        // Building the address can fail before any request is made. Both failures go through the
        // same formatter, so a test compares one string whatever the outcome.
        auto url = latest_version_url();
        if (!url) return format_error_report(url.error());
        auto result = get_latest_version(*url);
        if (!result) return format_error_report(result.error());
        return *result;
    }

    // Kept in the fixture so that the settings outlast point_at; it is destroyed after the test
    // body's own sites and nested environments.
    std::unique_ptr<ScopedEnvironment> environment_;
};

TEST_F(LatestVersionLookup, ReadsTheBodyWhateverTheStatus) {
    ReleaseSite site("1.4.2");
    point_at(site);
    EXPECT_EQ(looked_up(), "1.4.2");
    // An error object is still valid JSON but has no "versions" list, and the expected answer is
    // then 1.1.5 instead of an error report.
    site.serve_lookup(text_response(
        404, R"({"status":404,"message":"Couldn't find the requested repository."})"));
    EXPECT_EQ(looked_up(), "1.1.5");
    site.serve_lookup(text_response(503, R"({"versions":["1.5.0"]})"));
    EXPECT_EQ(looked_up(), "1.5.0");

    // Three lookups give exactly three requests, so neither the 404 nor the 503 is retried. The
    // size is asserted because the lines below index into the list.
    auto requests = site.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/v1/package/gh/tester/kestrix-backend");
    EXPECT_EQ(requests[0].header("Accept"), "*/*");
    EXPECT_EQ(requests[0].header("User-Agent"), std::nullopt);
    EXPECT_EQ(requests[0].header("Accept-Encoding"), std::nullopt);
    EXPECT_EQ(requests[0].header("Host"), "127.0.0.1:" + std::to_string(site.server().port()));
}

TEST_F(LatestVersionLookup, ErrorsCarryTheReadersOrClientsDescription) {
    ReleaseSite site;
    point_at(site);
    std::string url = site.base_url() + site.lookup_path();

    // The report blames the parse at the first character, '<', and does not mention the status
    // 500.
    site.serve_lookup(
        text_response(500, "<html><body>Internal Server Error</body></html>", "text/html"));
    EXPECT_EQ(looked_up(),
              "Error: Failed to read the version listing from '" + url +
                  "'\n\nCaused by:\n    [json.exception.parse_error.101] parse error at line 1, "
                  "column 1: syntax error while parsing value - invalid literal; last read: '<'\n");

    // A complete listing followed by other text is refused as a whole; the 1.2.0 in it is not
    // used.
    site.serve_lookup(text_response(200, R"({"versions":["1.2.0"]} and more)"));
    EXPECT_NE(looked_up().find("expected end of input"), std::string::npos);

    HttpResponse cut = text_response(200, R"({"versions":["1.2.0"]})");
    // The body is 22 bytes of complete JSON, so only the announced length of 500 shows that the
    // transfer was cut short.
    cut.announced_length = 500;
    site.serve_lookup(cut);
    std::string report = looked_up();
    EXPECT_TRUE(report.starts_with("Error: Failed to read the version listing from '" + url + "'"))
        << report;
    EXPECT_NE(report.find("transfer closed with"), std::string::npos) << report;

    // Laid over the fixture's environment and changing the base address alone, so the expected
    // path is the same as before.
    ScopedEnvironment unreachable(
        EnvironmentChanges{{"KESTRIX_LOOKUP_BASE_URL", "https://127.0.0.1:9"}});
    report = looked_up();
    EXPECT_TRUE(report.starts_with(
        "Error: Failed to look up the newest version at "
        "'https://127.0.0.1:9/v1/package/gh/tester/kestrix-backend'\n\nCaused by:\n"))
        << report;
}

// A silent service ends the lookup within the stall interval: before its head as a lookup without
// an answer, after it as a listing that could not be read.
TEST_F(LatestVersionLookup, SilentServiceEndsTheLookup) {
    ReleaseSite site;
    point_at(site);
    // The 2 comes back in the expected report as "the last 2 seconds", so the two change together.
    ScopedEnvironment short_interval(EnvironmentChanges{{"KESTRIX_STALL_SECONDS", "2"}});
    std::string url = site.base_url() + site.lookup_path();
    const std::pair<Silence, std::string> cases[] = {
        {Silence::before_head, "Failed to look up the newest version at '"},
        {Silence::after_head, "Failed to read the version listing from '"},
    };
    for (const auto& [silence, message] : cases) {
        HttpResponse silent = text_response(200, R"({"versions":["1.2.0"]})");
        silent.silence = silence;
        site.serve_lookup(silent);
        // Two causes are numbered from 0, whereas the single cause of a parse error stands without
        // a number.
        EXPECT_EQ(looked_up(), "Error: " + message + url +
                                   "'\n\nCaused by:\n    0: Timeout was reached\n    1: Operation "
                                   "too slow. Less than 1 bytes/sec transferred the last 2 "
                                   "seconds\n");
    }
}

TEST_F(LatestVersionLookup, CertificatesAreAlwaysVerified) {
    using Identity = CertificatePair (*)(const TestCertificates&);
    const std::pair<Identity, const char*> cases[] = {
        {[](const TestCertificates& made) { return made.untrusted; },
         "unable to get local issuer certificate"},
        {[](const TestCertificates& made) { return made.other_name; },
         "no alternative certificate subject name"},
    };
    // environment_ still points at the previous round's destroyed site until point_at runs, so
    // that call must precede the lookup.
    for (auto [identity, reason] : cases) {
        ReleaseSite site("1.2.0", identity);
        point_at(site);
        std::string report = looked_up();
        EXPECT_TRUE(report.starts_with("Error: Failed to look up the newest version at '"))
            << report;
        EXPECT_NE(report.find(reason), std::string::npos) << report;
        // The connection is refused during the TLS handshake, before an HTTP request is sent.
        EXPECT_TRUE(site.requests().empty());
    }
}

}  // namespace
