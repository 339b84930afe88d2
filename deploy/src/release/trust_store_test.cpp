#include "release/trust_store.h"

#include "environment.h"
#include "program_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

namespace {

// The first, second and last entries of well_known_ca_bundles, written out again so that a path
// changed there fails the cases below.
const std::string debian = "/etc/ssl/certs/ca-certificates.crt";
const std::string fedora = "/etc/pki/tls/certs/ca-bundle.crt";
const std::string alpine = "/etc/ssl/cert.pem";

// A machine that has `files` and, in /etc/ssl/certs, hashed certificates or not.
TrustStore choose(const TrustEnvironment& environment, const std::set<std::string>& files,
                  bool hashed_directory = false) {
    // The lambdas refer to choose's own parameters, so they hold only while this call runs;
    // choose_trust_store keeps neither.
    return choose_trust_store(
        environment,
        {[&](std::string_view path) { return files.count(std::string(path)) != 0; },
         [&](std::string_view dir) { return hashed_directory && dir == "/etc/ssl/certs"; }});
}

TEST(TrustStore, WithoutTheVariablesTheFirstBundleFoundElseTheDirectoryElseNothing) {
    struct Case {
        std::set<std::string> files;
        bool hashed_directory;
        TrustStore chosen;
    };
    // The row with all three bundles and a hashed directory must still give the first bundle. The
    // row after it has two paths that resemble known ones but are not in the list, so the
    // directory is taken.
    const Case cases[] = {
        {{debian}, true, {debian, ""}},
        {{fedora}, false, {fedora, ""}},
        {{alpine}, false, {alpine, ""}},
        {{alpine, fedora, debian}, true, {debian, ""}},
        {{"/etc/ssl/certs/other.pem", "/etc/ssl/ca-certificates.crt"},
         true,
         {"", "/etc/ssl/certs"}},
        {{}, true, {"", "/etc/ssl/certs"}},
        {{"/etc/ssl/certs/other.pem"}, false, {"", ""}},
        {{}, false, {"", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.files) + (c.hashed_directory ? " hashed" : ""));
        TrustStore chosen = choose({}, c.files, c.hashed_directory);
        EXPECT_EQ(chosen.ca_file, c.chosen.ca_file);
        EXPECT_EQ(chosen.ca_dir, c.chosen.ca_dir);
        EXPECT_EQ(chosen.empty(), c.chosen.ca_file.empty() && c.chosen.ca_dir.empty());
    }
}

TEST(TrustStore, ADirectoryCountsWithACertificateUnderAHashedName) {
    TempDir dir;
    write_file(dir / "ca.pem", "certificate");
    struct Case {
        const char* name;
        const char* target;  // a symbolic link to it, or a file when empty
        bool counts;
    };
    // "5ed36f9.0" and "5ed36f99." have nine characters, one below the minimum; "5ED36F99.0" fails
    // because only lower-case hex digits match, and "5ed36f99.r0" because of the letter after the
    // dot.
    const Case cases[] = {
        {"5ed36f99.0", "", true},
        {"5ed36f99.12", "ca.pem", true},
        {"5ed36f99.0", "missing.pem", false},  // dangling
        {"5ed36f99.r0", "", false},            // a revocation list
        {"5ED36F99.0", "", false},
        {"5ed36f9.0", "", false},
        {"5ed36f99.", "", false},
        {"ca-certificates.crt", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " -> " + c.target);
        // A fresh directory for each row, or a name that counted earlier would make the later rows
        // count too.
        TempDir certs;
        if (*c.target == '\0')
            write_file(certs / c.name, "certificate");
        else
            ASSERT_EQ(symlink((dir / c.target).c_str(), (certs / c.name).c_str()), 0);
        EXPECT_EQ(holds_hashed_certificates(certs.path()), c.counts);
    }
    TempDir empty;
    EXPECT_FALSE(holds_hashed_certificates(empty.path()));
    EXPECT_FALSE(holds_hashed_certificates(empty / "missing"));
    // dir now holds ca.pem, whose name does not match, and a directory whose name does, so only
    // the regular-file test can turn it down.
    ASSERT_EQ(mkdir((dir / "5ed36f99.0").c_str(), 0700), 0);
    EXPECT_FALSE(holds_hashed_certificates(dir.path()));  // a directory is no certificate
}

TEST(TrustStore, WhatFoundNothingSaysWhereItLookedAndWhatToSet) {
    std::string text = missing_trust_store_text();
    for (std::string_view bundle : well_known_ca_bundles)
        EXPECT_NE(text.find(bundle), std::string::npos) << bundle;
    // The words after the path matter: "/etc/ssl/certs" alone would also be found inside the first
    // bundle's path.
    EXPECT_NE(text.find("/etc/ssl/certs holds no"), std::string::npos) << text;
    EXPECT_NE(text.find("SSL_CERT_FILE"), std::string::npos) << text;
}

// SSL_CERT_DIR alone, one directory or a list of them: each is looked at, and said what it is.
TEST(TrustStore, AnEmptyCertDirNamesEachDirectoryAndWhatItIs) {
    TempDir dir;
    const std::string hashed = dir / "hashed", empty = dir / "empty", file = dir / "file";
    const std::string missing = dir / "missing";
    ASSERT_EQ(mkdir(hashed.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(empty.c_str(), 0700), 0);
    write_file(hashed + "/5ed36f99.0", "certificate");
    write_file(file, "certificate");
    const std::string none = "no trusted certificates found: SSL_CERT_DIR ";
    const std::string no_hashes =
        ", which holds no certificates under hashed names (such as "
        "5ed36f99.0)";
    const std::string or_file = ", or set SSL_CERT_FILE to a bundle of them";
    struct Case {
        std::string list;
        std::string text;
    };
    const Case cases[] = {
        {hashed, ""},
        {missing + ":" + empty + ":" + hashed, ""},
        {empty, none + "is " + empty + no_hashes + "; run openssl rehash on it" + or_file},
        {missing, none + "is " + missing +
                      ", which is missing; point it at a directory of certificates under hashed "
                      "names" +
                      or_file},
        {missing + "::" + file + ":",
         none + "lists " + missing + ", which is missing, and " + file +
             ", which is not a directory; point it at a directory of certificates under hashed "
             "names" +
             or_file},
        {empty + ":" + missing + ":" + empty,
         none + "lists " + empty + no_hashes + ", " + missing + ", which is missing, and " + empty +
             no_hashes + "; run openssl rehash on those that hold certificates" + or_file},
    };
    for (const Case& c : cases) EXPECT_EQ(empty_trust_store_text({"", c.list}), c.text) << c.list;
    EXPECT_EQ(empty_trust_store_text({file, missing}), "");  // a bundle: the client says
}

TEST(TrustStore, EachBundleIsTakenBeforeAllThatFollowIt) {
    std::vector<std::string> bundles(std::begin(well_known_ca_bundles),
                                     std::end(well_known_ca_bundles));
    // Round 0 has all six bundles present and the last round only the final one; each time the
    // earliest present must be chosen.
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
        // Two known bundles are present, so a search that ran despite the variables would show up
        // as the Debian path.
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
    // The earlier half has SSL_CERT_DIR as nullopt, this one has SSL_CERT_FILE as an empty string;
    // both must read as not given.
    ScopedEnvironment empty({{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", "/home/me/certs"}});
    chosen = system_trust_store();
    EXPECT_EQ(chosen.ca_file, "");
    EXPECT_EQ(chosen.ca_dir, "/home/me/certs");
}

}  // namespace
