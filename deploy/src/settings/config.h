#pragma once
// The record of one deployment run and the release paths and address derived from it. Paths are
// worked out afresh at each use, from the program directory.
#include "settings/storage_config.h"
#include "util/result.h"

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr const char* program_name = "kestrix-deploy";
extern const char* const program_version;  // the project version, from the build
inline constexpr std::uint16_t default_port = 9527;
inline constexpr const char* web_bin_name = "kestrix-web";
// In the program directory: the output of a service started from a terminal, which it outlives.
inline constexpr const char* service_output_name = "kestrix-web.out";
inline constexpr const char* release_archive_name = "kestrix-web-x86_64-unknown-linux-musl.zip";

// The punctuation a version text may hold besides ASCII letters and digits.
#define KESTRIX_VERSION_PUNCTUATION "-_.+"

// A version text: one or more ASCII letters, digits, ".", "-", "_" or "+", and neither "." nor
// "..". Only such a version is installed, so it always names one directory of the program
// directory and one segment of the download address.
bool is_version_name(std::string_view text);

struct Config {
    std::string version = program_version;  // replaced by the looked-up version before any path
    std::uint16_t port = default_port;      // the port of this run
    StorageConfig storage_config;           // saved whole on every change (save_config)
};

// The release directory of the Config's version: program directory / version.
Result<std::string> web_bin_dir(const Config& config);
// The downloaded archive: release directory / kestrix-web-x86_64-unknown-linux-musl.zip.
Result<std::string> web_bin_zip_path(const Config& config);
// The service executable: release directory / kestrix-web.
Result<std::string> web_bin_path(const Config& config);
// The lookup address: lookup_base_url + "/v1/package/gh/" + repository_owner + "/kestrix-backend";
// an error when an override of the endpoints is malformed.
Result<std::string> latest_version_url();
// download_base_url + "/cli/v" + version + "/" + archive name. The "v" is always added.
Result<std::string> bin_zip_url(const Config& config);
