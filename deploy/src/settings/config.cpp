#include "settings/config.h"

#include "settings/endpoints.h"
#include "settings/program_paths.h"

const char* const program_version = KESTRIX_VERSION;

Result<std::string> web_bin_dir(const Config& config) {
    auto dir = current_dir();
    if (!dir) return dir;
    return join_path(*dir, config.version);
}

Result<std::string> web_bin_zip_path(const Config& config) {
    auto dir = web_bin_dir(config);
    if (!dir) return dir;
    return join_path(*dir, release_archive_name);
}

Result<std::string> web_bin_path(const Config& config) {
    auto dir = web_bin_dir(config);
    if (!dir) return dir;
    return join_path(*dir, web_bin_name);
}

Result<std::string> bin_zip_url(const Config& config) {
    auto service = endpoints();
    if (!service) return std::move(service).error();
    std::string url = service->download_base_url + "/cli";
    url = join_path(url, "v" + config.version);
    return join_path(url, release_archive_name);
}
