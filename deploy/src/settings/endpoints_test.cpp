#include "settings/endpoints.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(Endpoints, AddressAndNameRules) {
    for (const char* good : {"https://example.com", "https://127.0.0.1:8443", "https://h/mirror/x"})
        EXPECT_TRUE(is_https_base_url(good)) << good;
    for (const char* bad :
         {"http://example.com", "https://", "https://example.com/", "ftp://x",
          "https://ex ample.com", "https://x?y", "https://x#y", "", "example.com"})
        EXPECT_FALSE(is_https_base_url(bad)) << bad;
    for (const char* good : {"kestrix", "some-org", "a_b.c"}) EXPECT_TRUE(is_plain_name(good));
    for (const char* bad : {"", ".", "..", "a/b", "a b", "x?", "ä"})
        EXPECT_FALSE(is_plain_name(bad));
}

TEST(Endpoints, MalformedOverrideIsAnErrorNamingTheVariable) {
    struct Case {
        const char* variable;
        const char* value;
    };
    for (auto [variable, value] : {Case{"KESTRIX_LOOKUP_BASE_URL", "http://insecure.example"},
                                   Case{"KESTRIX_REPOSITORY_OWNER", "../etc"},
                                   Case{"KESTRIX_DOWNLOAD_BASE_URL", "https://mirror.example/"}}) {
        setenv(variable, value, 1);
        auto read = endpoints();
        unsetenv(variable);
        ASSERT_FALSE(read) << variable;
        EXPECT_TRUE(read.error().message.starts_with(std::string(variable) + " must be "));
        EXPECT_EQ(read.error().causes, std::vector<std::string>{value});
    }
    EXPECT_TRUE(endpoints());
}
