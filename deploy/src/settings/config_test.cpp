#include "settings/config.h"

#include "settings/program_paths.h"
#include "util/utf8.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(JoinPath, AddsOneSlashOnlyWhenNeeded) {
    EXPECT_EQ(join_path("/opt/deploy", "1.2.0"), "/opt/deploy/1.2.0");
    EXPECT_EQ(join_path("/opt/deploy/", "1.2.0"), "/opt/deploy/1.2.0");
    EXPECT_EQ(join_path("/", "x"), "/x");
    EXPECT_EQ(join_path("a", "../b"), "a/../b");  // verbatim
}

TEST(ReleasePaths, FollowTheVersion) {
    std::string dir = current_dir();
    for (auto [version, segment] : {std::pair{"1.2.0", "v1.2.0"}, std::pair{"v1.2.0", "vv1.2.0"}}) {
        Config config{version, 9527, {}};
        EXPECT_EQ(web_bin_dir(config), dir + "/" + version);
        EXPECT_EQ(web_bin_zip_path(config),
                  dir + "/" + version + "/kestrix-web-x86_64-unknown-linux-musl.zip");
        EXPECT_EQ(web_bin_path(config), dir + "/" + version + "/kestrix-web");
        setenv("KESTRIX_DOWNLOAD_BASE_URL", "https://mirror.example:8443", 1);
        EXPECT_EQ(bin_zip_url(config), std::string("https://mirror.example:8443/cli/") + segment +
                                           "/kestrix-web-x86_64-unknown-linux-musl.zip");
        unsetenv("KESTRIX_DOWNLOAD_BASE_URL");
    }
}

TEST(ReleasePaths, BuiltInDownloadAddress) {
    unsetenv("KESTRIX_DOWNLOAD_BASE_URL");
    Config config{"1.2.0", 9527, {}};
    EXPECT_EQ(bin_zip_url(config), std::string(KESTRIX_BUILT_IN_DOWNLOAD_BASE_URL) +
                                       "/cli/v1.2.0/kestrix-web-x86_64-unknown-linux-musl.zip");
}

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

TEST(Endpoints, MalformedOverrideIsAFatalStopNamingTheVariable) {
    EXPECT_EXIT(
        {
            setenv("KESTRIX_LOOKUP_BASE_URL", "http://insecure.example", 1);
            endpoints();
        },
        testing::ExitedWithCode(101), "KESTRIX_LOOKUP_BASE_URL");
    EXPECT_EXIT(
        {
            setenv("KESTRIX_REPOSITORY_OWNER", "../etc", 1);
            endpoints();
        },
        testing::ExitedWithCode(101), "KESTRIX_REPOSITORY_OWNER");
    EXPECT_EXIT(
        {
            setenv("KESTRIX_DOWNLOAD_BASE_URL", "https://mirror.example/", 1);
            endpoints();
        },
        testing::ExitedWithCode(101), "KESTRIX_DOWNLOAD_BASE_URL");
}

TEST(Utf8, Validity) {
    EXPECT_TRUE(is_valid_utf8("端口号 ascii"));
    EXPECT_FALSE(is_valid_utf8("\xff"));
    EXPECT_FALSE(is_valid_utf8("\xe7\xab"));      // cut short
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
}
