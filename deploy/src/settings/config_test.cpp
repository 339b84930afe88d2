/*
 * Checks which version texts are accepted and how a version shapes the local paths and the
 * download address. Expected paths are spelled out rather than built from the constants, so
 * renaming the archive or the executable fails here.
 */
#include "settings/config.h"

#include "settings/endpoints.h"
#include "settings/program_paths.h"

#include "environment.h"

#include <gtest/gtest.h>

TEST(VersionName, OneComponentOfTheCharactersVersionsUse) {
    // Only the exact texts "." and ".." are special: "..." and "a..b" are ordinary directory
    // names.
    for (const char* good : {"1", "1.2.0", "v1.2.0", "1.2.0-rc_1+build.5", "...", "a..b"})
        EXPECT_TRUE(is_version_name(good)) << good;
    for (const char* bad : {"", ".", "..", "1/2", "1\\2", "1 2", "1:2", "%2e", "é"})
        EXPECT_FALSE(is_version_name(bad)) << bad;
}

TEST(ReleasePaths, FollowTheVersion) {
    std::string dir = *program_dir();
    // A version that already starts with "v" gets a second one in the address but none in its
    // directory.
    for (auto [version, segment] : {std::pair{"1.2.0", "v1.2.0"}, std::pair{"v1.2.0", "vv1.2.0"}}) {
        Config config{version, default_port, {}};
        EXPECT_EQ(*web_bin_dir(config), dir + "/" + version);
        EXPECT_EQ(*web_bin_zip_path(config),
                  dir + "/" + version + "/kestrix-web-x86_64-unknown-linux-musl.zip");
        EXPECT_EQ(*web_bin_path(config), dir + "/" + version + "/kestrix-web");
        // The override lets the address be checked against a fixed host, whatever the build has
        // compiled in.
        ScopedEnvironment mirror(
            scrubbed({{"KESTRIX_DOWNLOAD_BASE_URL", "https://mirror.example:8443"}}));
        EXPECT_EQ(*bin_zip_url(config), std::string("https://mirror.example:8443/cli/") + segment +
                                            "/kestrix-web-x86_64-unknown-linux-musl.zip");
    }
}

TEST(ReleasePaths, BuiltInDownloadAddress) {
    ScopedEnvironment built_in(scrubbed());
    Config config{"1.2.0", default_port, {}};
    EXPECT_EQ(*bin_zip_url(config), std::string(KESTRIX_BUILT_IN_DOWNLOAD_BASE_URL) +
                                        "/cli/v1.2.0/kestrix-web-x86_64-unknown-linux-musl.zip");
}
