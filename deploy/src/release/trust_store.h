#pragma once
// Which certificate authorities the HTTP client trusts. SSL_CERT_FILE and SSL_CERT_DIR name them
// as for OpenSSL's own tools, and either one set is all that is taken; with neither, the first CA
// bundle found where Linux distributions keep theirs, else their common directory of hashed
// certificates. Nothing found turns no verification off: every server is then refused, and the
// refusal says where the certificates were looked for.
#include <functional>
#include <string>
#include <string_view>

// What the environment says, empty when unset or empty.
struct TrustEnvironment {
    std::string cert_file;  // SSL_CERT_FILE
    std::string cert_dir;   // SSL_CERT_DIR
};

// What the client is to load; an empty one is not loaded. Both empty: nothing was found, and
// nothing is trusted.
struct TrustStore {
    std::string ca_file;  // a bundle of PEM certificates
    std::string ca_dir;   // a directory of certificates named by their subject hash

    bool empty() const { return ca_file.empty() && ca_dir.empty(); }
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

// How the search looks at the machine.
struct TrustProbe {
    // Whether a path names a file (following symbolic links).
    std::function<bool(std::string_view)> is_file;
    // Whether a directory holds a certificate under a subject-hash name ("5ed36f99.0").
    std::function<bool(std::string_view)> holds_hashed_certificates;
};

TrustStore choose_trust_store(const TrustEnvironment& environment, const TrustProbe& probe);

// The choice for this process's environment and this machine's files.
TrustStore system_trust_store();

// The directory half of system_trust_store's probe.
bool holds_hashed_certificates(std::string_view directory);

// Why a server was refused when the search found nothing: the places looked at, and what to do.
std::string missing_trust_store_text();

// Why a refused certificate may be no fault of its own: the store holds nothing to trust. The
// search found nothing (missing_trust_store_text), or SSL_CERT_DIR alone names directories (one,
// or a list separated by ":") none of which holds a certificate under a hashed name: each is named
// with what it is, missing, no directory, unreadable or never rehashed. Empty when the store has
// something to offer.
std::string empty_trust_store_text(const TrustStore& store);
