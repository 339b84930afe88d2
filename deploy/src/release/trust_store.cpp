#include "release/trust_store.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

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

namespace {

// What a directory of SSL_CERT_DIR holds for OpenSSL, when nothing it can use: "/x, which is
// missing". Empty when it holds a certificate under a hashed name.
std::string unusable_directory(const std::string& directory, bool& exists) {
    exists = false;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(directory.c_str()), closedir);
    if (!dir) {
        if (errno == ENOENT) return directory + ", which is missing";
        if (errno == ENOTDIR) return directory + ", which is not a directory";
        return directory + ", which cannot be read (" + std::strerror(errno) + ")";
    }
    exists = true;
    if (holds_hashed_certificates(directory)) return "";
    return directory + ", which holds no certificates under hashed names (such as 5ed36f99.0)";
}

}  // namespace

std::string empty_trust_store_text(const TrustStore& store) {
    if (store.empty()) return missing_trust_store_text();
    if (!store.ca_file.empty()) return "";
    // OpenSSL takes a list, as PATH is written; each directory is looked at.
    std::vector<std::string> unusable;
    bool any_exists = false;
    std::string_view list = store.ca_dir;
    while (!list.empty()) {
        std::string_view directory = list.substr(0, list.find(':'));
        list.remove_prefix(std::min(list.size(), directory.size() + 1));
        if (directory.empty()) continue;
        bool exists = false;
        std::string why = unusable_directory(std::string(directory), exists);
        if (why.empty()) return "";
        any_exists = any_exists || exists;
        unusable.push_back(std::move(why));
    }
    if (unusable.empty()) return "";
    std::string text = unusable.size() == 1 ? "no trusted certificates found: SSL_CERT_DIR is "
                                            : "no trusted certificates found: SSL_CERT_DIR lists ";
    for (std::size_t i = 0; i < unusable.size(); ++i) {
        if (i > 0) text += i + 1 == unusable.size() ? ", and " : ", ";
        text += unusable[i];
    }
    if (!any_exists)
        text += "; point it at a directory of certificates under hashed names";
    else if (unusable.size() == 1)
        text += "; run openssl rehash on it";
    else
        text += "; run openssl rehash on those that hold certificates";
    return text + ", or set SSL_CERT_FILE to a bundle of them";
}
