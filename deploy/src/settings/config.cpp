#include "settings/config.h"

#include "settings/endpoints.h"
#include "settings/program_paths.h"
#include "util/path.h"

const char* const program_version = KESTRIX_VERSION;

bool is_version_name(std::string_view text) {
    return is_plain_name(text, KESTRIX_VERSION_PUNCTUATION);
}

Result<std::string> web_bin_dir(const Config& config) {
    TRY_ASSIGN(std::string dir, program_dir());
    return join_path(dir, config.version);
}

Result<std::string> web_bin_zip_path(const Config& config) {
    TRY_ASSIGN(std::string dir, web_bin_dir(config));
    return join_path(dir, release_archive_name);
}

Result<std::string> web_bin_path(const Config& config) {
    TRY_ASSIGN(std::string dir, web_bin_dir(config));
    return join_path(dir, web_bin_name);
}

Result<std::string> latest_version_url() {
    TRY_ASSIGN(Endpoints service, endpoints());
    return service.lookup_base_url + "/v1/package/gh/" + service.repository_owner +
           "/kestrix-backend";
}

Result<std::string> bin_zip_url(const Config& config) {
    TRY_ASSIGN(Endpoints service, endpoints());
    std::string url = service.download_base_url + "/cli";
    // Version 1.2.0 gives the segment "v1.2.0" here, while its local directory stays "1.2.0".
    url = join_path(url, "v" + config.version);
    return join_path(url, release_archive_name);
}
