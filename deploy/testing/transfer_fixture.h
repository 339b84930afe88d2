#pragma once
// What the in-process transfer tests share: the HTTP client against HTTPS servers on loopback
// that a test CA in the environment vouches for, and the lookup pointed at a ReleaseSite the way
// a run is, through the environment.
#include "release/http.h"
#include "release_site.h"
#include "test_ca.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace transfer_testing {

class HttpClient : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(init_http_runtime()); }
    TempDir dir;
    TestCertificates certificates = make_test_certificates(dir.path());
    ScopedEnvironment trust{trusting_only(certificates.ca)};
};

struct Fetched {
    Status status;
    HttpStage stage = HttpStage::complete;
    int heads = 0;
    HttpHead head;
    std::string body;

    // The error's message and causes, empty after a complete transfer.
    std::string failure() const { return status ? "" : status.error().text(); }
};

// One GET of `url`, every chunk kept; the head refused when `accept_head` is false.
Fetched fetch(const std::string& url, bool accept_head = true);

class LatestVersionLookup : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(init_http_runtime()); }

    void point_at(const ReleaseSite& site);
    // The version, or the error report a run prints.
    std::string looked_up();

    std::unique_ptr<ScopedEnvironment> environment_;
};

}  // namespace transfer_testing
