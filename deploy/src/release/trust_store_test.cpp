#include "release/trust_store.h"

#include "environment.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

const std::string debian = "/etc/ssl/certs/ca-certificates.crt";
const std::string fedora = "/etc/pki/tls/certs/ca-bundle.crt";
const std::string alpine = "/etc/ssl/cert.pem";

TrustStore choose(const TrustEnvironment& environment, const std::set<std::string>& files) {
    return choose_trust_store(
        environment, [&](std::string_view path) { return files.count(std::string(path)) != 0; });
}

TEST(TrustStore, WithoutTheVariablesTheFirstBundleFoundElseTheDirectory) {
    struct Case {
        std::set<std::string> files;
        TrustStore chosen;
    };
    const Case cases[] = {
        {{debian}, {debian, ""}},
        {{fedora}, {fedora, ""}},
        {{alpine}, {alpine, ""}},
        {{alpine, fedora, debian}, {debian, ""}},
        {{"/etc/ssl/certs/other.pem", "/etc/ssl/ca-certificates.crt"}, {"", "/etc/ssl/certs"}},
        {{}, {"", "/etc/ssl/certs"}},
    };
    for (const Case& c : cases) {
        TrustStore chosen = choose({}, c.files);
        EXPECT_EQ(chosen.ca_file, c.chosen.ca_file) << testing::PrintToString(c.files);
        EXPECT_EQ(chosen.ca_dir, c.chosen.ca_dir) << testing::PrintToString(c.files);
    }
}

TEST(TrustStore, EachBundleIsTakenBeforeAllThatFollowIt) {
    std::vector<std::string> bundles(std::begin(well_known_ca_bundles),
                                     std::end(well_known_ca_bundles));
    for (std::size_t first = 0; first < bundles.size(); ++first) {
        std::set<std::string> present(bundles.begin() + first, bundles.end());
        EXPECT_EQ(choose({}, present).ca_file, bundles[first]);
    }
}

TEST(TrustStore, EitherVariableReplacesTheSearch) {
    struct Case {
        TrustEnvironment environment;
        TrustStore chosen;
    };
    const Case cases[] = {
        {{"/home/me/ca.pem", ""}, {"/home/me/ca.pem", ""}},
        {{"", "/home/me/certs"}, {"", "/home/me/certs"}},
        {{"/home/me/ca.pem", "/home/me/certs"}, {"/home/me/ca.pem", "/home/me/certs"}},
        {{"/nowhere/ca.pem", ""}, {"/nowhere/ca.pem", ""}},  // not looked at: the client says
    };
    for (const Case& c : cases) {
        TrustStore chosen = choose(c.environment, {debian, fedora});
        EXPECT_EQ(chosen.ca_file, c.chosen.ca_file) << c.environment.cert_file;
        EXPECT_EQ(chosen.ca_dir, c.chosen.ca_dir) << c.environment.cert_dir;
    }
}

TEST(TrustStore, SystemChoiceReadsTheVariables) {
    ScopedEnvironment both({{"SSL_CERT_FILE", "/home/me/ca.pem"}, {"SSL_CERT_DIR", std::nullopt}});
    TrustStore chosen = system_trust_store();
    EXPECT_EQ(chosen.ca_file, "/home/me/ca.pem");
    EXPECT_EQ(chosen.ca_dir, "");
    ScopedEnvironment empty({{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", "/home/me/certs"}});
    chosen = system_trust_store();
    EXPECT_EQ(chosen.ca_file, "");
    EXPECT_EQ(chosen.ca_dir, "/home/me/certs");
}

}  // namespace
