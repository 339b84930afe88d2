#pragma once
// The environment the tests give what they start, and the test process's own: one list of the
// variables from the developer's shell that would change what a run or a transfer does, removed
// unless a test sets them on purpose.
#include <map>
#include <optional>
#include <string>
#include <vector>

// The installer's own settings (every KESTRIX_* it reads), the proxy variables in both cases
// (libcurl reads all but HTTP_PROXY), and the trust store's. XDG_CONFIG_HOME goes too: the
// installer must not consult it, and a test sets it to show that. KESTRIX_TEST_WRAPPER is the
// tests' own and stays.
inline constexpr const char* outside_variables[] = {
    "KESTRIX_LOOKUP_BASE_URL",
    "KESTRIX_DOWNLOAD_BASE_URL",
    "KESTRIX_REPOSITORY_OWNER",
    "KESTRIX_STALL_SECONDS",
    "http_proxy",
    "HTTP_PROXY",
    "https_proxy",
    "HTTPS_PROXY",
    "all_proxy",
    "ALL_PROXY",
    "no_proxy",
    "NO_PROXY",
    "SSL_CERT_FILE",
    "SSL_CERT_DIR",
    "CURL_CA_BUNDLE",
    "XDG_CONFIG_HOME",
};

// Variables to set, or to remove where the value is empty.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

// `changes`, with every outside variable they do not set removed.
EnvironmentChanges scrubbed(EnvironmentChanges changes = {});

// The test process's environment as NAME=VALUE entries, scrubbed, then `changes` applied.
std::vector<std::string> scrubbed_environment(const EnvironmentChanges& changes);

// Applies environment changes to the test process itself, restoring the old values when it ends.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(const EnvironmentChanges& changes);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    EnvironmentChanges saved_;
};
