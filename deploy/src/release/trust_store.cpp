#include "release/trust_store.h"

#include <sys/stat.h>

#include <cstdlib>

TrustStore choose_trust_store(const TrustEnvironment& environment,
                              const std::function<bool(std::string_view)>& is_file) {
    // Either variable replaces the whole search: the user has said where the trust is.
    if (!environment.cert_file.empty() || !environment.cert_dir.empty())
        return {environment.cert_file, environment.cert_dir};
    for (std::string_view bundle : well_known_ca_bundles)
        if (is_file(bundle)) return {std::string(bundle), ""};
    return {"", std::string(system_ca_directory)};
}

namespace {

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

bool names_file(std::string_view path) {
    struct stat status;
    return stat(std::string(path).c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

TrustStore system_trust_store() {
    return choose_trust_store({variable("SSL_CERT_FILE"), variable("SSL_CERT_DIR")}, names_file);
}
