// The newest-version lookup: the reply's rules, and the lookup in-process against a real HTTPS
// server on loopback, trusted through the environment (its stall cases: stall_test.cpp).
#include "release/lookup.h"

#include "settings/config.h"
#include "settings/endpoints.h"
#include "settings/storage_config.h"
#include "transfer_fixture.h"
#include "util/path.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <regex>
#include <vector>

namespace {

using namespace transfer_testing;

// Folds the result into one string so that a table can hold versions and errors alike. The two
// cannot be confused, since "error: " contains a space and a version name may not.
std::string parsed_version(std::string_view body) {
    auto result = parse_latest_version(body);
    if (!result) return "error: " + result.error().message;
    return *result;
}

TEST(ParseLatestVersion, FirstVersionOrFallback) {
    const std::pair<std::string_view, const char*> cases[] = {
        {R"({"versions":["1.2.0","1.1.0"]})", "1.2.0"},
        {R"({"versions":["1.2.0","../x"]})", "1.2.0"},  // later elements are not looked at
        {R"({"type":"gh","versions":["2.0.0-rc.1+b7"],"links":{}})", "2.0.0-rc.1+b7"},
        {R"({"versions":["v1.2.0"]})", "v1.2.0"},           // a leading "v" is kept
        {R"({"versions":["\u0031.3"]})", "1.3"},            // escapes decoded
        {" \n\t{\"versions\":[\"1.2.0\"]}\r\n ", "1.2.0"},  // whitespace around the value
        {R"({"versions":[]})", "1.1.5"},
        {R"({"versions":[7,"1.2.0"]})", "1.1.5"},
        {R"({"versions":[null,"1.2.0"]})", "1.1.5"},
        {R"({"versions":[["1.2.0"]]})", "1.1.5"},
        {R"({"versions":[{"v":"1.2.0"}]})", "1.1.5"},
        {R"({"versions":"1.2.0"})", "1.1.5"},
        {R"({"status":404,"message":"Couldn't find the requested repository."})", "1.1.5"},
        {R"(["1.2.0"])", "1.1.5"},
        {R"("1.2.0")", "1.1.5"},
        {R"({"versions":["1.2/0"]})", "1.1.5"},
        {R"({"versions":["1.2 0"]})", "1.1.5"},
        {R"({"versions":[""]})", "1.1.5"},
        {R"({"versions":["."]})", "1.1.5"},
        {R"({"versions":[".."]})", "1.1.5"},
        {R"({"versions":["1.2.0\n"]})", "1.1.5"},
        {R"({"versions":["版本"]})", "1.1.5"},
        {R"({"versions":["1.2.0"],"versions":["9.9.9"]})", "9.9.9"},  // the reader keeps the last
    };
    for (auto [body, expected] : cases) EXPECT_EQ(parsed_version(body), expected) << body;
}

TEST(ParseLatestVersion, AnythingButOneJsonValueIsAnError) {
    using namespace std::string_view_literals;
    // The sv suffix matters for the body with a NUL: it keeps the literal's full length, where a
    // conversion from a plain pointer would end at the NUL and leave a valid document. That body
    // and the one with the byte-order mark are refused before the JSON reader runs.
    const std::string_view bodies[] = {
        R"({"versions":["1.2.0"]} trailing)",
        R"({"versions":["1.2.0"]}{})",
        "<html><body>500 Internal Server Error</body></html>",
        "",
        "   ",
        "{\"versions\":[\"1.2.0\"]}\0junk"sv,
        "\xEF\xBB\xBF{\"versions\":[\"1.2.0\"]}",
        "{\"versions\":[\"1.2.\xff\"]}",
        R"({"versions":["\ud800"]})",
        R"({"n":1e999999})",
        R"({"versions":["1.2.0"])",
    };
    for (auto body : bodies) EXPECT_TRUE(parsed_version(body).starts_with("error: ")) << body;
    // {"v":1} takes seven bytes, so the NUL sits at index 7 and is reported as byte 8, counted
    // from one.
    EXPECT_EQ(parsed_version("{\"v\":1}\0x"sv),
              "error: parse error at byte 8: NUL byte in the document");
}

// The fleet role knows the lookup only from this line: it must state what the code does.
TEST(LookupRuleLine, StatesTheLookupsOwnRules) {
    constexpr std::string_view prefix = "kestrix-deploy lookup rule: ";
    std::string_view line = lookup_rule_line;
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    auto rule = nlohmann::json::parse(line.substr(prefix.size()));

    // The line spells the bound out as the literal 16777216, apart from the constant 16 * 1024 *
    // 1024, so a change to one without the other fails here.
    EXPECT_EQ(rule.at("max_reply_bytes").get<std::size_t>(), max_lookup_reply_bytes);
    // latest_version_url must give the built-in address for this comparison, so an override such
    // as KESTRIX_LOOKUP_BASE_URL may not be in effect.
    ScopedEnvironment built_in(scrubbed());
    std::string path = rule.at("path");
    std::string owner = rule.at("repository_owner");
    // 7 is the length of "{owner}", the placeholder that the role fills in the same way.
    path.replace(path.find("{owner}"), 7, owner);
    EXPECT_EQ(rule.at("lookup_base_url").get<std::string>() + path, *latest_version_url());

    // The patterns are Python's; ECMAScript has ^ and $ (without multiline, the ends of the
    // text alone) where Python has \A and \Z.
    auto ecmascript = [](std::string pattern) {
        // Replaces two characters by one until none is left; it ends because neither ^ nor $
        // brings back what is searched for.
        for (auto [python, ours] : {std::pair{"\\A", "^"}, std::pair{"\\Z", "$"}})
            for (auto at = pattern.find(python); at != std::string::npos; at = pattern.find(python))
                pattern.replace(at, 2, ours);
        return std::regex(pattern, std::regex::ECMAScript);
    };
    const std::pair<const char*, bool (*)(std::string_view)> rules[] = {
        {"version_pattern", is_version_name},
        {"owner_pattern", [](std::string_view text) { return is_plain_name(text); }},
        {"base_url_pattern", is_https_base_url},
    };
    for (auto [member, rule_of_code] : rules) {
        std::string pattern = rule.at(member);
        // regex_search accepts a match anywhere in the text, so the anchors alone make the pattern
        // speak for the whole of it. Without them "a b" would pass as a name because of its "a".
        ASSERT_TRUE(pattern.starts_with("\\A") && pattern.ends_with("\\Z")) << pattern;
        auto matcher = ecmascript(pattern);
        // Hand-picked edges: empty text, dots alone, empty hosts and path segments, trailing
        // slashes. Those that end in a newline catch an end anchor that would match just before
        // it.
        std::vector<std::string> texts = {
            "",         ".",           "..",         "...",          "1.2.0",
            "1.2.0\n",  "\n",          "a b",        "https://h",    "https://h\n",
            "https://", "https:///p",  "https://h/", "https://h//p", "https://h/p/q",
            "http://h", "https://h/p/"};
        // Puts each byte value in place of the @ in nine forms, giving 256 * 9 = 2304 texts beside
        // the 17 above. The counter is an int because an eight-bit one could not reach 256 and the
        // loop would not end.
        for (int byte = 0; byte < 256; ++byte) {
            for (auto form : {"1@", "@", "@@", ".@", "https://@", "https://h@", "https://h/@",
                              "https://h/@/p", "https://h/p@"}) {
                std::string text = form;
                std::replace(text.begin(), text.end(), '@', static_cast<char>(byte));
                texts.push_back(text);
            }
        }
        for (const auto& text : texts)
            EXPECT_EQ(std::regex_search(text, matcher), rule_of_code(text))
                << member << " on \"" << text << "\"";
    }

    // The role writes the settings file by the keys, one "KEY: VALUE" line each, in their order.
    std::vector<std::string> keys = rule.at("settings_keys");
    const std::vector<std::string> values{"9527", "true", "false"};
    // A key added to settings_keys without a value here stops the test before values[i] could run
    // past the end.
    ASSERT_EQ(keys.size(), values.size());
    std::string written;
    for (std::size_t i = 0; i < keys.size(); ++i) written += keys[i] + ": " + values[i] + "\n";
    // The two switches have different values, so keys listed in the wrong order give a different
    // file and not an accidental match.
    EXPECT_EQ(written, format_storage_config({9527, true, false}));
}

TEST_F(LatestVersionLookup, ReadsTheBodyWhateverTheStatus) {
    ReleaseSite site("1.4.2");
    point_at(site);
    EXPECT_EQ(looked_up(), "1.4.2");
    // The 404 falls back to 1.1.5 because its body lists no versions, not because of its status:
    // the 503 below does carry a list and its version is taken.
    site.serve_lookup(text_response(
        404, R"({"status":404,"message":"Couldn't find the requested repository."})"));
    EXPECT_EQ(looked_up(), "1.1.5");
    site.serve_lookup(text_response(503, R"({"versions":["1.5.0"]})"));
    EXPECT_EQ(looked_up(), "1.5.0");

    auto requests = site.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/v1/package/gh/tester/kestrix-backend");
    EXPECT_EQ(requests[0].header("Accept"), "*/*");
    EXPECT_EQ(requests[0].header("User-Agent"), std::nullopt);
    // parse_latest_version gets the bytes as they arrive, so the request must not invite a
    // compressed reply.
    EXPECT_EQ(requests[0].header("Accept-Encoding"), std::nullopt);
    EXPECT_EQ(requests[0].header("Host"), "127.0.0.1:" + std::to_string(site.server().port()));
}

TEST_F(LatestVersionLookup, ErrorsCarryTheReadersOrClientsDescription) {
    ReleaseSite site;
    point_at(site);
    std::string url = site.base_url() + site.lookup_path();

    // The 500 plays no part in this error; the body does, since it is not JSON. The cause is the
    // reader's own text, compared in full.
    site.serve_lookup(
        text_response(500, "<html><body>Internal Server Error</body></html>", "text/html"));
    EXPECT_EQ(looked_up(),
              "Error: Failed to read the version listing from '" + url +
                  "'\n\nCaused by:\n    [json.exception.parse_error.101] parse error at line 1, "
                  "column 1: syntax error while parsing value - invalid literal; last read: '<'\n");

    site.serve_lookup(text_response(200, R"({"versions":["1.2.0"]} and more)"));
    EXPECT_NE(looked_up().find("expected end of input"), std::string::npos);

    // The head arrives and the body stops short of the 500 bytes announced, so the stage is
    // body_failed and the message says "read the version listing" rather than "look up". The
    // received part is a complete document, yet it must not be used.
    HttpResponse cut = text_response(200, R"({"versions":["1.2.0"]})");
    cut.announced_length = 500;
    site.serve_lookup(cut);
    std::string report = looked_up();
    EXPECT_TRUE(report.starts_with("Error: Failed to read the version listing from '" + url + "'"))
        << report;
    EXPECT_NE(report.find("transfer closed with"), std::string::npos) << report;

    // Nothing answers at this address, so no head arrives and the message takes its other form.
    // Only the base is overridden; the path with the owner "tester" still comes from point_at.
    ScopedEnvironment unreachable(
        EnvironmentChanges{{"KESTRIX_LOOKUP_BASE_URL", "https://127.0.0.1:9"}});
    report = looked_up();
    EXPECT_TRUE(report.starts_with(
        "Error: Failed to look up the newest version at "
        "'https://127.0.0.1:9/v1/package/gh/tester/kestrix-backend'\n\nCaused by:\n"))
        << report;
}

TEST_F(LatestVersionLookup, CertificatesAreAlwaysVerified) {
    using Identity = CertificatePair (*)(const TestCertificates&);
    // Captureless lambdas convert to the Identity pointer, so a row can pick which certificate the
    // server presents: one whose issuer is not trusted, or one made out to another name.
    const std::pair<Identity, const char*> cases[] = {
        {[](const TestCertificates& made) { return made.untrusted; },
         "unable to get local issuer certificate"},
        {[](const TestCertificates& made) { return made.other_name; },
         "no alternative certificate subject name"},
    };
    for (auto [identity, reason] : cases) {
        ReleaseSite site("1.2.0", identity);
        point_at(site);
        std::string report = looked_up();
        EXPECT_TRUE(report.starts_with("Error: Failed to look up the newest version at '"))
            << report;
        EXPECT_NE(report.find(reason), std::string::npos) << report;
        // The client refuses the certificate during the handshake, before it sends the request, so
        // the server must have recorded none.
        EXPECT_TRUE(site.requests().empty());
    }
}

}  // namespace
