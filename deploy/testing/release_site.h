#pragma once
// The installer's two outside services, the version lookup and the release download, on one
// HTTPS server on loopback with a CA of the test's own, and a way to point a ProgramDir at them.
#include "environment.h"
#include "https_server.h"
#include "program_dir.h"
#include "test_ca.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

inline constexpr const char* test_repository_owner = "tester";

// Where a release's archive lies on a release mirror, below its root, as the installer asks for
// it: /cli/v<version>/<the installer's archive name>.
std::string mirror_archive_path(const std::string& version);

// SSL_CERT_FILE to `ca_file` and every other outside variable removed: HTTPS on loopback with no
// proxy, trusted through the test's CA alone.
EnvironmentChanges trusting_only(const std::string& ca_file);
// The same, with the installer's lookup and download pointed at `base_url`, for `owner`.
EnvironmentChanges served_from(const std::string& base_url, const std::string& owner,
                               const std::string& ca_file);

class ReleaseSite {
public:
    // Lists `version` as the newest; the archive answers 404 until serve_archive is called.
    explicit ReleaseSite(std::string version = "1.2.0");
    // With the server's certificate signed by another CA (or another of the test certificates).
    ReleaseSite(std::string version, CertificatePair (*identity)(const TestCertificates&));

    void serve_lookup(HttpResponse response);
    void serve_archive(HttpResponse response);
    // Any other path (a redirect's target, for example); everything else answers 404.
    void serve_path(std::string target, HttpResponse response);

    std::string base_url() const { return server_->base_url(); }
    std::string lookup_path() const;
    std::string archive_path() const;  // /cli/v<version>/<archive name>
    std::string archive_url() const { return base_url() + archive_path(); }
    const TestCertificates& certificates() const { return certificates_; }
    HttpsServer& server() { return *server_; }

    std::vector<HttpRequest> requests() const { return server_->requests(); }
    std::size_t archive_requests() const;  // requests for the archive so far

    // served_from this site, its CA and test_repository_owner.
    EnvironmentChanges environment() const;
    void point(ProgramDir& program) const;

private:
    HttpResponse answer(const HttpRequest& request);

    std::string version_;
    TempDir dir_;
    TestCertificates certificates_;
    std::mutex mutex_;
    HttpResponse lookup_;
    HttpResponse archive_;
    std::map<std::string, HttpResponse> others_;
    std::unique_ptr<HttpsServer> server_;
};
