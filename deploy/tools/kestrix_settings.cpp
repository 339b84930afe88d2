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
#include <optional>
#include <string>

namespace {

std::string shown(std::optional<bool> value) {
    return value ? (*value ? "true" : "false") : "";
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
        ->check(CLI::IsMember({"port", "is_auto_launch", "interactive"}));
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
    std::string value = key == "port" ? (stored->port ? std::to_string(*stored->port) : "")
                        : key == "is_auto_launch" ? shown(stored->is_auto_launch)
                                                  : shown(stored->interactive);
    if (!value.empty()) std::cout << value << "\n";
    return 0;
}
