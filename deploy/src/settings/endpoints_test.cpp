/*
 * Checks the address rule, the errors for malformed overrides and the limits of the stall
 * interval. The environment is process-wide state, so each change is held in a ScopedEnvironment
 * whose scope bounds it.
 */
#include "settings/endpoints.h"

#include "environment.h"

#include <gtest/gtest.h>

TEST(Endpoints, AddressRule) {
    for (const char* good : {"https://example.com", "https://127.0.0.1:8443", "https://h/mirror/x"})
        EXPECT_TRUE(is_https_base_url(good)) << good;
    // Besides wrong schemes, these cover a missing host, a trailing slash, a space, a query and a
    // fragment.
    for (const char* bad :
         {"http://example.com", "https://", "https://example.com/", "ftp://x",
          "https://ex ample.com", "https://x?y", "https://x#y", "", "example.com"})
        EXPECT_FALSE(is_https_base_url(bad)) << bad;
}

TEST(Endpoints, MalformedOverrideIsAnErrorNamingTheVariable) {
    // Starts from a scrubbed environment, so that the override set in each round is the one that
    // fails.
    ScopedEnvironment none(scrubbed());
    struct Case {
        const char* variable;
        const char* value;
    };
    // The owner becomes a segment of the lookup address, hence the refusal of "../etc".
    for (auto [variable, value] : {Case{"KESTRIX_LOOKUP_BASE_URL", "http://insecure.example"},
                                   Case{"KESTRIX_REPOSITORY_OWNER", "../etc"},
                                   Case{"KESTRIX_DOWNLOAD_BASE_URL", "https://mirror.example/"}}) {
        ScopedEnvironment malformed(EnvironmentChanges{{variable, value}});
        auto read = endpoints();
        ASSERT_FALSE(read) << variable;
        EXPECT_TRUE(read.error().message.starts_with(std::string(variable) + " must be "));
        // The rejected value comes back unaltered as the only cause.
        EXPECT_EQ(read.error().causes, std::vector<std::string>{value});
    }
    // Holds only if each round's override is gone once its scope ends.
    EXPECT_TRUE(endpoints());
}

TEST(Endpoints, StallIntervalIsAWholeNumberOfSecondsUpToADay) {
    ScopedEnvironment unset(EnvironmentChanges{{"KESTRIX_STALL_SECONDS", std::nullopt}});
    EXPECT_EQ(*stall_interval(), std::chrono::seconds(120));
    // Both ends of the range are accepted, 86400 being 24 * 60 * 60, and leading zeros do not
    // change the base: "007" is 7.
    const std::pair<const char*, long> accepted[] = {
        {"1", 1}, {"120", 120}, {"007", 7}, {"86400", 86400}};
    for (auto [value, seconds] : accepted) {
        ScopedEnvironment set(EnvironmentChanges{{"KESTRIX_STALL_SECONDS", value}});
        auto read = stall_interval();
        ASSERT_TRUE(read) << value;
        EXPECT_EQ(read->count(), seconds);
    }
    // 86401 is one past the limit, and the last value does not fit in 64 bits, so it must be
    // refused rather than wrap around. Signs, spaces, fractions, exponents and hexadecimal are
    // refused too.
    for (const char* value : {"", "0", "000", "86401", "-1", "+1", "1.5", "1e3", " 1", "1 ", "0x10",
                              "99999999999999999999999"}) {
        ScopedEnvironment set(EnvironmentChanges{{"KESTRIX_STALL_SECONDS", value}});
        auto read = stall_interval();
        ASSERT_FALSE(read) << value;
        // The text joins message and cause with ": ", so for the empty value it ends right after
        // that separator.
        EXPECT_EQ(read.error().text(),
                  std::string("KESTRIX_STALL_SECONDS must be a whole number of seconds from 1 to "
                              "86400: ") +
                      value);
    }
}
