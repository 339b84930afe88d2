#pragma once
// Which certificate authorities the HTTP client trusts. SSL_CERT_FILE and SSL_CERT_DIR name them
// as for OpenSSL's own tools, and either one set is all that is taken; with neither, the first CA
// bundle found where Linux distributions keep theirs, else their common directory of hashed
// certificates. Nothing found turns no verification off: every server is then refused.
#include <functional>
#include <string>
#include <string_view>

// What the environment says, empty when unset or empty.
struct TrustEnvironment {
    std::string cert_file;  // SSL_CERT_FILE
    std::string cert_dir;   // SSL_CERT_DIR
};

// What the client is to load; an empty one is not set.
struct TrustStore {
    std::string ca_file;  // a bundle of PEM certificates
    std::string ca_dir;   // a directory of certificates named by their subject hash
};

// The bundles in the order they are looked for: Debian and Ubuntu, Fedora and RHEL, openSUSE,
// older RHEL, RHEL's extracted store, Alpine and the BSDs.
inline constexpr std::string_view well_known_ca_bundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};
inline constexpr std::string_view system_ca_directory = "/etc/ssl/certs";

// is_file says whether a path names a file (following symbolic links).
TrustStore choose_trust_store(const TrustEnvironment& environment,
                              const std::function<bool(std::string_view)>& is_file);

// The choice for this process's environment and this machine's files.
TrustStore system_trust_store();
