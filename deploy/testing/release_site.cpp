/*
 * Plays the version lookup and the archive download from a single HTTPS server, choosing each
 * response by the exact request path. The constructor prepares certificates and default responses
 * before it starts the server. Tests may swap responses while it runs, so the setters and answer()
 * share mutex_. environment() and point() then direct a program to this site.
 */
#include "release_site.h"

#include "settings/config.h"

std::string mirror_archive_path(const std::string& version) {
    return "/cli/v" + version + "/" + release_archive_name;
}

EnvironmentChanges trusting_only(const std::string& ca_file) {
    return scrubbed({{"SSL_CERT_FILE", ca_file}});
}

EnvironmentChanges served_from(const std::string& base_url, const std::string& owner,
                               const std::string& ca_file) {
    EnvironmentChanges changes = trusting_only(ca_file);
    changes["KESTRIX_LOOKUP_BASE_URL"] = base_url;
    changes["KESTRIX_DOWNLOAD_BASE_URL"] = base_url;
    changes["KESTRIX_REPOSITORY_OWNER"] = owner;
    return changes;
}

ReleaseSite::ReleaseSite(std::string version)
    : ReleaseSite(std::move(version), [](const TestCertificates& made) { return made.server; }) {}

// `identity` picks which of the generated certificates the server presents. The server starts last
// because its handler reads lookup_ and archive_; as the last member declared, it is also
// destroyed first, while those still exist.
ReleaseSite::ReleaseSite(std::string version, CertificatePair (*identity)(const TestCertificates&))
    : version_(std::move(version)), certificates_(make_test_certificates(dir_.path())) {
    lookup_ = text_response(200, R"({"type":"gh","name":"kestrix-backend","versions":[")" +
                                     version_ + R"(","1.0.0"]})");
    archive_ = text_response(404, R"({"status":404,"message":"Not found"})");
    server_ = std::make_unique<HttpsServer>(
        identity(certificates_), [this](const HttpRequest& request) { return answer(request); });
}

void ReleaseSite::serve_lookup(HttpResponse response) {
    std::lock_guard lock(mutex_);
    lookup_ = std::move(response);
}

void ReleaseSite::serve_archive(HttpResponse response) {
    std::lock_guard lock(mutex_);
    archive_ = std::move(response);
}

void ReleaseSite::serve_path(std::string target, HttpResponse response) {
    std::lock_guard lock(mutex_);
    others_[std::move(target)] = std::move(response);
}

std::string ReleaseSite::lookup_path() const {
    return std::string("/v1/package/gh/") + test_repository_owner + "/kestrix-backend";
}

std::string ReleaseSite::archive_path() const {
    return mirror_archive_path(version_);
}

// Adds 1 for each exact match; a target with a query string would not count.
std::size_t ReleaseSite::archive_requests() const {
    std::size_t count = 0;
    for (const auto& request : requests()) count += request.target == archive_path();
    return count;
}

// The lookup and archive paths are tested first, so serve_path cannot override them. The response
// is copied out under the lock.
HttpResponse ReleaseSite::answer(const HttpRequest& request) {
    std::lock_guard lock(mutex_);
    if (request.target == lookup_path()) return lookup_;
    if (request.target == archive_path()) return archive_;
    if (auto other = others_.find(request.target); other != others_.end()) return other->second;
    return text_response(404, R"({"status":404,"message":"Not found"})");
}

EnvironmentChanges ReleaseSite::environment() const {
    return served_from(base_url(), test_repository_owner, certificates_.ca);
}

// Merges into the program's changes: same-named entries are overwritten, others stay.
void ReleaseSite::point(ProgramDir& program) const {
    for (const auto& [name, value] : environment()) program.env[name] = value;
}
