#pragma once
// The record of one deployment run and the release paths and address derived from it.
#include "settings/storage_config.h"

#include <cstdint>
#include <string>

inline constexpr const char* program_name = "kestrix-deploy";
extern const char* const program_version;  // the project version, from the build
inline constexpr std::uint16_t default_port = 9527;
inline constexpr const char* web_bin_name = "kestrix-web";
inline constexpr const char* release_archive_name = "kestrix-web-x86_64-unknown-linux-musl.zip";

struct Config {
    std::string version = program_version;  // replaced by the looked-up version before any path
    std::uint16_t port = default_port;      // the port of this run
    StorageConfig storage_config;           // saved whole on every change (save_config)
};

// The release directory of the Config's version: program directory / version.
std::string web_bin_dir(const Config& config);
// The downloaded archive: release directory / kestrix-web-x86_64-unknown-linux-musl.zip.
std::string web_bin_zip_path(const Config& config);
// The service executable: release directory / kestrix-web.
std::string web_bin_path(const Config& config);
// download_base_url + "/cli/v" + version + "/" + archive name. The "v" is always added.
std::string bin_zip_url(const Config& config);

// The outside services, built in at build time and overridable from the environment.
struct Endpoints {
    std::string lookup_base_url;
    std::string repository_owner;
    std::string download_base_url;
};

// Reads the built-in values and the KESTRIX_* overrides; a malformed override is a fatal stop
// naming its variable.
Endpoints endpoints();

// An https:// address with a host, optionally a path, no trailing "/", no query or fragment.
bool is_https_base_url(std::string_view text);
// A plain account name: ASCII letters, digits, "-", "_" and ".", but not "." or "..".
bool is_plain_name(std::string_view text);
