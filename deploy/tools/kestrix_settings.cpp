// Writes and reads a settings file with the installer's own code, so that the scripts that
// prepare a program directory (the demo, the benchmark, the fleet and empty-root tests) lay it out
// exactly as the installer does, and follow it when that changes.
//   kestrix-settings write FILE [--port N] [--auto-launch true|false] [--interactive true|false]
//   kestrix-settings get FILE port|is_auto_launch|interactive
// write stores the whole record, a setting not given as absent (as the installer writes one it
// has no value for). get prints the stored value, or nothing when there is none; an unreadable or
// invalid file fails with the installer's message.
#include "settings/storage_config.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The value the installer writes under `key`, or "" for one it writes as null: read off its own
// lines, so that the keys and their values have no other home here.
std::string stored_value(const StorageConfig& record, std::string_view key) {
    const std::string text = format_storage_config(record);
    const std::string start = std::string(key) + ": ";
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        std::string_view line(text.data() + at, end - at);
        if (line.starts_with(start)) {
            std::string_view value = line.substr(start.size());
            return value == "null" ? "" : std::string(value);
        }
        at = end + 1;
    }
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Writes and reads kestrix-deploy's settings file as the installer does"};
    app.require_subcommand(1);

    std::string path;
    StorageConfig record;
    CLI::App* write = app.add_subcommand("write", "Write the whole record to FILE");
    write->add_option("file", path, "The settings file")->required();
    write->add_option("--port", record.port, "The service's port");
    write->add_option("--auto-launch", record.is_auto_launch, "Start at login: true or false")
        ->check(CLI::IsMember({"true", "false"}));
    write->add_option("--interactive", record.interactive, "Hold the dialogue: true or false")
        ->check(CLI::IsMember({"true", "false"}));

    std::string key;
    CLI::App* get = app.add_subcommand("get", "Print one stored value of FILE");
    get->add_option("file", path, "The settings file")->required();
    get->add_option("key", key, "port, is_auto_launch or interactive")
        ->required()
        ->check(
            CLI::IsMember(std::vector<std::string>(settings_keys.begin(), settings_keys.end())));
    CLI11_PARSE(app, argc, argv);

    if (write->parsed()) {
        if (Status saved = save_storage_config(path, record); !saved) {
            std::cerr << "kestrix-settings: " << saved.error().text() << "\n";
            return 1;
        }
        return 0;
    }
    Result<StorageConfig> stored = load_storage_config(path);
    if (!stored) {
        std::cerr << "kestrix-settings: " << stored.error().text() << "\n";
        return 1;
    }
    if (std::string value = stored_value(*stored, key); !value.empty()) std::cout << value << "\n";
    return 0;
}
