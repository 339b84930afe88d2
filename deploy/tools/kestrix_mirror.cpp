// A stand-in for the release services on loopback: answers the newest-version lookup with a
// version list (fixed, or read anew from a file at every lookup, so that a release can be
// published while it runs) and serves the release archives of a directory laid out as
//   ROOT/cli/v<version>/<the installer's archive name>
// (kestrix-release-zip --release packs one into place) over HTTPS with a CA of its own, written
// as ca.pem into --cert-dir. Runs until SIGTERM or SIGINT. Point the installer at it with
// KESTRIX_LOOKUP_BASE_URL, KESTRIX_DOWNLOAD_BASE_URL, KESTRIX_REPOSITORY_OWNER and SSL_CERT_FILE.
#include "https_server.h"
#include "loopback_tool.h"

#include <sys/stat.h>
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>

namespace {

bool plain_segment(const std::string& text) {
    if (text.empty() || text == "." || text == "..") return false;
    return text.find_first_of("/\\%?#") == std::string::npos;
}

std::vector<std::string> split(const std::string& list) {
    std::vector<std::string> items;
    std::size_t at = 0;
    while (at <= list.size()) {
        std::size_t comma = std::min(list.find(',', at), list.size());
        if (comma > at) items.push_back(list.substr(at, comma - at));
        at = comma + 1;
    }
    return items;
}

HttpResponse not_found() {
    return text_response(404, R"({"status":404,"message":"Not found"})");
}

}  // namespace

int main(int argc, char** argv) {
    std::string root, owner, versions, versions_file, cert_dir, port_file;
    CLI::App app{"Serves kestrix release archives and the version lookup on 127.0.0.1"};
    app.add_option("--root", root, "Directory holding cli/v<version>/<archive>")->required();
    app.add_option("--owner", owner, "Repository owner answered in the lookup path")->required();
    auto* fixed =
        app.add_option("--versions", versions, "Comma-separated version list, newest first");
    app.add_option("--versions-file", versions_file, "File holding that list, read at every lookup")
        ->excludes(fixed);
    app.add_option("--cert-dir", cert_dir, "Directory that receives ca.pem and the server's keys")
        ->required();
    app.add_option("--port-file", port_file, "File that receives the port");
    CLI11_PARSE(app, argc, argv);
    if (versions.empty() && versions_file.empty()) {
        std::cerr << "kestrix-mirror: --versions or --versions-file is required\n";
        return 2;
    }

    return run_until_stopped(
        "kestrix-mirror", port_file, [&](const ServeUntilStopped& serve_until_stopped) {
            TestCertificates certificates = make_test_certificates(cert_dir);
            const std::string lookup_path = "/v1/package/gh/" + owner + "/kestrix-backend";
            auto listing = [&] {
                std::string list = versions;
                if (!versions_file.empty()) {
                    std::ifstream file(versions_file);
                    std::getline(file, list);
                }
                return nlohmann::json{{"versions", split(list)}}.dump();
            };
            HttpsServer server(certificates.server, [&](const HttpRequest& request) {
                if (request.method != "GET") return text_response(405, R"({"status":405})");
                if (request.target == lookup_path) return text_response(200, listing());
                // /cli/<segment>/<file>
                const std::string& target = request.target;
                if (!target.starts_with("/cli/")) return not_found();
                std::size_t slash = target.find('/', 5);
                if (slash == std::string::npos) return not_found();
                std::string segment = target.substr(5, slash - 5), name = target.substr(slash + 1);
                if (!plain_segment(segment) || !plain_segment(name)) return not_found();
                std::string path = root + "/cli/" + segment + "/" + name;
                struct stat status;
                if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
                    return not_found();
                return file_response(path);
            });

            serve_until_stopped(server.port());
        });
}
