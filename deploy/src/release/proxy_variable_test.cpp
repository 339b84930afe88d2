#include "release/proxy_variable.h"

#include "environment.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The four variables libcurl reads for an https:// address, all removed, then `set` applied.
EnvironmentChanges proxies(const EnvironmentChanges& set) {
    EnvironmentChanges changes{{"https_proxy", std::nullopt},
                               {"HTTPS_PROXY", std::nullopt},
                               {"all_proxy", std::nullopt},
                               {"ALL_PROXY", std::nullopt}};
    for (const auto& [name, value] : set) changes[name] = value;
    return changes;
}

// libcurl's own choice: the first variable that is set, even set empty (no proxy then).
TEST(ProxyVariable, IsTheFirstSetAsLibcurlReadsThem) {
    struct Case {
        EnvironmentChanges set;
        const char* chosen;  // nullptr: none
    };
    const Case cases[] = {
        {{}, nullptr},
        {{{"ALL_PROXY", "https://all:3128"}}, "ALL_PROXY"},
        {{{"ALL_PROXY", "https://all:3128"}, {"all_proxy", "https://:1"}}, "all_proxy"},
        {{{"all_proxy", "https://:1"}, {"HTTPS_PROXY", "https://upper:3128"}}, "HTTPS_PROXY"},
        {{{"HTTPS_PROXY", "https://upper:3128"}, {"https_proxy", ""}}, "https_proxy"},
    };
    for (const Case& c : cases) {
        ScopedEnvironment environment(proxies(c.set));
        const char* chosen = proxy_variable();
        EXPECT_STREQ(chosen ? chosen : "none", c.chosen ? c.chosen : "none");
    }
    // Set empty, it means no proxy, whatever the others hold.
    ScopedEnvironment environment(proxies({{"https_proxy", ""}, {"all_proxy", "https://:1"}}));
    EXPECT_TRUE(check_proxy_variable());
}

TEST(ProxyVariable, RefusesWhatLibcurlCannotUseNamingTheVariableNotTheValue) {
    struct Case {
        const char* variable;
        const char* value;
        const char* error;  // empty: taken
    };
    const Case cases[] = {
        {"https_proxy", "https://alice:S3cr3t@127.0.0.1:3130", ""},
        {"HTTPS_PROXY", "alice:S3cr3t@proxy.test:3128", ""},  // http:// by default
        {"all_proxy", "socks5h://alice:S3cr3t@[::1]:1080", ""},
        {"https_proxy", "https://alice:S3cr3t%40%2F@127.0.0.1:3130", ""},
        {"https_proxy", "https://alice:S3cr3t@PW@127.0.0.1:3130",
         "https_proxy is not an address libcurl can read: Bad hostname (in a user name or "
         "password, write @, /, ?, # and spaces as %40, %2F, %3F, %23 and %20)"},
        {"HTTPS_PROXY", "https://alice:S3cr3t/PW@127.0.0.1:3130",
         "HTTPS_PROXY is not an address libcurl can read: Port number was not a decimal number "
         "between 0 and 65535"},
        {"all_proxy", "https://alice:S3cr3t#PW@127.0.0.1:3130",
         "all_proxy is not an address libcurl can read: Port number"},
        {"ALL_PROXY", "https://alice:S3cr3t@127.0.0.1:99999",
         "ALL_PROXY is not an address libcurl can read: Port number"},
        {"https_proxy", "https://alice:S3 cr3t@127.0.0.1:3130",
         "https_proxy is not an address libcurl can read: Bad password"},
        {"https_proxy", "ftp://alice:S3cr3t@127.0.0.1:21",
         "https_proxy names a proxy scheme libcurl does not take: ftp:// (it takes http, https, "
         "socks, socks4, socks4a, socks5 and socks5h)"},
    };
    for (const Case& c : cases) {
        ScopedEnvironment environment(proxies({{c.variable, c.value}}));
        Status checked = check_proxy_variable();
        if (*c.error == '\0') {
            EXPECT_TRUE(checked) << c.value << ": " << checked.error().text();
            continue;
        }
        ASSERT_FALSE(checked) << c.value;
        const std::string text = checked.error().text();
        EXPECT_TRUE(text.starts_with(c.error)) << text;
        EXPECT_EQ(text.find("S3cr3t"), std::string::npos) << text;
        EXPECT_EQ(text.find("alice"), std::string::npos) << text;
    }
}

}  // namespace
