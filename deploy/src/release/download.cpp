#include "release/download.h"

#include "release/http.h"
#include "release/progress.h"
#include "util/file_io.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace {

struct ArchiveFile {
    int fd = -1;
    ~ArchiveFile() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

std::optional<Error> download_bin(const Config& config) {
    auto url_result = bin_zip_url(config);
    if (!url_result) fatal_stop(url_result.error());
    auto path_result = web_bin_zip_path(config);
    if (!path_result) fatal_stop(path_result.error());
    const std::string url = *url_result;
    const std::string path = *path_result;

    std::uint64_t total = 0;
    std::uint64_t downloaded = 0;
    bool no_length = false;
    ArchiveFile file;
    std::unique_ptr<ProgressDisplay> display;

    HttpHandlers handlers;
    handlers.on_head = [&](const HttpHead& head) {
        // The length decides the display; without one nothing is touched.
        if (head.content_length < 0) {
            no_length = true;
            return false;
        }
        total = static_cast<std::uint64_t>(head.content_length);
        display = std::make_unique<ProgressDisplay>(total, stderr_progress_target());
        display->set_message(fmt::format("Downloading {}", url));
        file.fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (file.fd < 0)
            fatal_stop(fmt::format("Failed to create file '{}'", path), std::strerror(errno));
        return true;
    };
    handlers.on_body = [&](std::string_view chunk) {
        if (!write_all(file.fd, chunk))
            fatal_stop("Error while writing to file", std::strerror(errno));
        downloaded = std::min(downloaded + chunk.size(), total);
        display->set_position(downloaded);
        return true;
    };

    HttpOutcome outcome = http_get(url, handlers);
    switch (outcome.stage) {
        case HttpStage::complete: break;
        case HttpStage::no_client: fatal_stop(outcome.error);
        case HttpStage::no_response: fatal_stop(fmt::format("Failed to Download from '{}'", url));
        case HttpStage::body_failed:
            fatal_stop("Error while downloading file",
                       outcome.detail.empty() ? outcome.error : outcome.detail);
        case HttpStage::aborted:
            if (no_length) fatal_stop(fmt::format("Failed to get content length from '{}'", url));
            fatal_stop(fmt::format("Failed to Download from '{}'", url));
    }
    if (!display) fatal_stop(fmt::format("Failed to Download from '{}'", url));  // no head at all
    display->finish_with_message(fmt::format("Downloaded {} to {}", url, path));
    int fd = file.fd;
    file.fd = -1;
    if (close(fd) != 0) fatal_stop("Error while writing to file", std::strerror(errno));
    return std::nullopt;
}
