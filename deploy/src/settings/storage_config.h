#pragma once
// The settings remembered between runs, kept as "deploy-config.yml" in the program directory.
#include "util/result.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

inline constexpr const char* settings_file_name = "deploy-config.yml";

// The settings file's keys, in the order it lists them: one "KEY: VALUE" line a key. The fleet
// role writes the file by them too (release/lookup.h).
inline constexpr std::array<std::string_view, 3> settings_keys{"port", "is_auto_launch",
                                                               "interactive"};

struct StorageConfig {
    std::optional<std::uint16_t> port;
    std::optional<bool> is_auto_launch;
    std::optional<bool> interactive;

    // The stored record, or the empty one when there is no settings file. Never writes the file.
    // An unreadable or invalid file is an error naming the file and why; so is anything but a
    // regular file (a FIFO, a device), refused without waiting, and a file larger than 1 MiB.
    static Result<StorageConfig> load();

    bool operator==(const StorageConfig&) const = default;
};

// Writes the whole record to the settings file. A regular file is replaced in one step (a
// temporary file renamed over it), so a reader sees the old or the new record, never a part.
// Where that cannot be (the file is a device or a FIFO, or its directory may not be written) the
// file is written where it is, in one write. A failure is an error naming the file, with the
// system's reason.
Status save_config(const StorageConfig& config);

// Program directory / deploy-config.yml.
Result<std::string> settings_path();

// The same two operations on a settings file at any path.
Result<StorageConfig> load_storage_config(const std::string& path);
Status save_storage_config(const std::string& path, const StorageConfig& config);

// The reading rules, on the file's content. A refusal says what and where: "DESCRIPTION at line L
// column C", counting from 1.
Result<StorageConfig> parse_storage_config(std::string_view text);

// One line a key of settings_keys, in their order: "port: …", "is_auto_launch: …", "interactive:
// …", "null" for a value that is absent.
std::string format_storage_config(const StorageConfig& config);
