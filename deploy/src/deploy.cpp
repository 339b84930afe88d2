#include "deploy.h"

#include "autostart.h"
#include "config.h"
#include "console.h"
#include "dialogue.h"
#include "failure.h"
#include "launch.h"
#include "logging.h"
#include "paths.h"

#include <spdlog/spdlog.h>

#include <cstdio>

namespace {

// The stored settings, with the default port stored when none is, and the run's Config.
Config load_run_config() {
    endpoints();  // a malformed KESTRIX_* override stops the run before anything changes
    StorageConfig stored = StorageConfig::load();
    if (!stored.port) {
        stored.port = default_port;
        save_config(stored);
    }
    return Config{program_version, *stored.port, stored};
}

bool interactive_mode(const Args& args, const StorageConfig& stored) {
    return args.interactive || !stored.interactive || *stored.interactive;
}

void mark_interactive(Config& config) {
    if (config.storage_config.interactive != true) {
        config.storage_config.interactive = true;
        save_config(config.storage_config);
    }
}

void apply_port_option(Config& config, const Args& args) {
    if (!args.port) return;
    config.port = *args.port;
    if (config.storage_config.port != args.port) {
        config.storage_config.port = args.port;
        save_config(config.storage_config);
    }
}

// The wish from the command line, else the stored one, else wanted.
void apply_auto_launch_choice(Config& config, const Args& args) {
    bool stored_or_default = config.storage_config.is_auto_launch.value_or(true);
    set_auto_launch(config, args.auto_launch.value_or(stored_or_default));
}

void launch_service(const Config& config) {
    std::string path = web_bin_path(config);
    if (!is_valid_utf8(path))
        fatal_stop("The path of the service executable is not valid UTF-8", path);
    start_process(path, config.port);
    spdlog::info("启动成功");
}

// After an interactive run: remember that the dialogue is done, then wait for the user.
void close_interactive_run(Config& config) {
    if (config.storage_config.interactive == false) return;
    config.storage_config.interactive = false;
    save_config(config.storage_config);
    std::fputs("安装结束, 按任意键退出...\n", stdout);
    std::fflush(stdout);
    std::string error;
    if (!read_input_line(error)) fatal_stop("Failed to read from standard input", error);
}

}  // namespace

int run_deployment(const Args& args) {
    Config config = load_run_config();
    if (interactive_mode(args, config.storage_config)) {
        mark_interactive(config);
        interactive_install(config);
    }
    init_logging();
    apply_port_option(config, args);
    apply_auto_launch_choice(config, args);
    launch_service(config);

    close_interactive_run(config);
    return exit_success;
}
