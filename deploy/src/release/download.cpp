#include "release/download.h"

#include "release/http.h"
#include "release/progress.h"
#include "util/fd.h"
#include "util/file_io.h"
#include "util/user_info.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace {

// `shown`: the address without its user information.
Error download_failed(const std::string& shown) {
    return Error{fmt::format("Failed to Download from '{}'", shown), {}};
}

// The body reaches the file in writes of about 256 KiB rather than in the transfer's chunks of
// 16 KiB: a write into the page cache costs half as much per byte at that size.
class GatheredWrites {
public:
    static constexpr std::size_t capacity = 256 * 1024;

    explicit GatheredWrites(const Fd& file) : file_(file) { pending_.reserve(capacity); }

    // False with errno set when a write fails.
    bool add(std::string_view chunk) {
        if (pending_.size() + chunk.size() < capacity) {
            pending_.append(chunk);
            return true;
        }
        if (!flush()) return false;
        if (chunk.size() >= capacity) return write_all(file_.get(), chunk);
        pending_.append(chunk);
        return true;
    }

    bool flush() {
        bool written = pending_.empty() || write_all(file_.get(), pending_);
        pending_.clear();
        return written;
    }

private:
    const Fd& file_;
    std::string pending_;
};

}  // namespace

Result<HttpHead> download_bin(const std::string& url, const std::string& path) {
    const std::string shown = address_shown(url);  // what the messages show
    HttpHead answer;
    std::uint64_t total = 0;
    std::uint64_t downloaded = 0;
    std::optional<Error> refused;  // why a handler stopped the transfer
    Fd file;
    GatheredWrites writes(file);
    std::unique_ptr<ProgressDisplay> display;

    HttpHandlers handlers;
    handlers.on_head = [&](const HttpHead& head) {
        answer = head;
        // The length decides the display; without one nothing is touched.
        if (head.content_length < 0) {
            refused = Error{fmt::format("Failed to get content length from '{}'", shown), {}};
            return false;
        }
        total = static_cast<std::uint64_t>(head.content_length);
        display = std::make_unique<ProgressDisplay>(total, stderr_progress_target());
        display->set_message(fmt::format("Downloading {}", shown));
        auto created = open_fd(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                               fmt::format("Failed to create file '{}'", path), 0666);
        if (!created) {
            refused = std::move(created).error();
            return false;
        }
        file = *std::move(created);
        return true;
    };
    handlers.on_body = [&](std::string_view chunk) {
        if (!writes.add(chunk)) {
            refused = errno_error("Error while writing to file");
            return false;
        }
        downloaded = std::min(downloaded + chunk.size(), total);
        display->set_position(downloaded);
        return true;
    };

    HttpStage stage = HttpStage::complete;
    if (auto fetched = http_get(url, handlers, &stage); !fetched) {
        // What did arrive stays in the file, as if each chunk had been written at once.
        if (file) writes.flush();
        Error error = std::move(fetched).error();
        switch (stage) {
            case HttpStage::no_client: return error;
            case HttpStage::body_failed:
                // The most specific description alone.
                return Error{"Error while downloading file",
                             {error.causes.empty() ? error.message : error.causes.back()}};
            case HttpStage::aborted:
                if (refused) return *std::move(refused);
                break;
            case HttpStage::complete:
            case HttpStage::no_response: break;
        }
        return download_failed(shown);
    }
    if (!display) return download_failed(shown);  // no head at all
    if (!writes.flush() || !file.close()) return errno_error("Error while writing to file");
    display->finish_with_message(fmt::format("Downloaded {} to {}", shown, path));
    return answer;
}
