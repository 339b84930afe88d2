#include "release/lookup.h"

#include <gtest/gtest.h>

namespace {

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
    EXPECT_EQ(parsed_version("{\"v\":1}\0x"sv),
              "error: parse error at byte 8: NUL byte in the document");
}

TEST(ParseLatestVersion, SafeVersionRule) {
    for (const char* good : {"1", "1.2.0", "v1.2.0", "1.2.0-rc_1+build.5", "...", "a..b"})
        EXPECT_TRUE(is_safe_version(good)) << good;
    for (const char* bad : {"", ".", "..", "1/2", "1\\2", "1 2", "1:2", "%2e", "é"})
        EXPECT_FALSE(is_safe_version(bad)) << bad;
}

}  // namespace
