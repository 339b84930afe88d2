/*
 * Picks the certificate bundle or directory to trust, and words the explanation when there is
 * nothing to trust. choose_trust_store holds the order of the search and sees the machine only
 * through the probe, so it can run against made-up files; system_trust_store feeds it the two
 * variables and the real file checks. empty_trust_store_text takes a store so chosen and looks at
 * its directory again.
 */
#include "release/trust_store.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

TrustStore choose_trust_store(const TrustEnvironment& environment, const TrustProbe& probe) {
    // Either variable replaces the whole search: the user has said where the trust is.
    if (!environment.cert_file.empty() || !environment.cert_dir.empty())
        return {environment.cert_file, environment.cert_dir};
    // The array's order is the precedence, and any bundle present wins over the hashed directory.
    for (std::string_view bundle : well_known_ca_bundles)
        if (probe.is_file(bundle)) return {std::string(bundle), ""};
    if (probe.holds_hashed_certificates(system_ca_directory))
        return {"", std::string(system_ca_directory)};
    return {};
}

namespace {

// getenv returns null for an unset variable, from which no std::string may be built; unset and
// empty become the same here.
std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// OpenSSL's name for a certificate in a hashed directory: eight hex digits, ".", a number.
bool is_hashed_certificate_name(std::string_view name) {
    // Ten is the shortest match, as in "5ed36f99.0", and the size test keeps name[8] in range.
    if (name.size() < 10 || name[8] != '.') return false;
    for (std::size_t i = 0; i < 8; ++i)
        if (!is_hex_digit(name[i])) return false;
    for (std::size_t i = 9; i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

// stat follows links, so a dangling one fails here.
bool names_file(std::string_view path) {
    struct stat status;
    return stat(std::string(path).c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

bool holds_hashed_certificates(std::string_view directory) {
    const std::string path(directory);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), closedir);
    if (!dir) return false;
    while (const dirent* entry = readdir(dir.get()))
        if (is_hashed_certificate_name(entry->d_name) && names_file(path + "/" + entry->d_name))
            return true;
    return false;
}

TrustStore system_trust_store() {
    // Both probe members have the same type: swapped, they would still compile.
    return choose_trust_store({variable("SSL_CERT_FILE"), variable("SSL_CERT_DIR")},
                              {names_file, holds_hashed_certificates});
}

std::string missing_trust_store_text() {
    std::string bundles;
    for (std::string_view bundle : well_known_ca_bundles) {
        if (!bundles.empty()) bundles += ", ";
        bundles += bundle;
    }
    return "no trusted certificates found: none of " + bundles + " is a file, and " +
           std::string(system_ca_directory) +
           " holds no hashed certificates; install the system's CA certificates "
           "(ca-certificates) or set SSL_CERT_FILE to a bundle of them";
}

std::string empty_trust_store_text(const TrustStore& store) {
    if (store.empty()) return missing_trust_store_text();
    // A store with a ca_file gets the empty text without the file being looked at.
    if (store.ca_file.empty() && !holds_hashed_certificates(store.ca_dir))
        return "no trusted certificates found: SSL_CERT_DIR is " + store.ca_dir +
               ", which holds no certificates under hashed names (such as 5ed36f99.0); run "
               "openssl rehash on it, or set SSL_CERT_FILE to a bundle of them";
    return "";
}
