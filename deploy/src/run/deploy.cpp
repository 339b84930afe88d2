#include "run/deploy.h"

#include "archive/extract.h"
#include "dialogue/dialogue.h"
#include "dialogue/line_input.h"
#include "dialogue/terminal.h"
#include "host/autostart.h"
#include "host/launch.h"
#include "release/download.h"
#include "release/lookup.h"
#include "run/failure.h"
#include "settings/config.h"
#include "settings/endpoints.h"
#include "settings/logging.h"
#include "settings/program_paths.h"
#include "util/dir_lock.h"
#include "util/file_io.h"
#include "util/utf8.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The value, or a fatal stop with the error.
template <typename T>
T or_stop(Result<T> result) {
    if (!result) fatal_stop(result.error());
    return *std::move(result);
}

// A fatal stop when the step failed.
void or_stop(Status status) {
    if (!status) fatal_stop(status.error());
}

// The stored settings, with the default port stored when none is, and the run's Config.
Config load_run_config() {
    // A malformed KESTRIX_* override stops the run before anything changes.
    or_stop(endpoints());
    or_stop(stall_interval());
    StorageConfig stored = or_stop(StorageConfig::load());
    if (!stored.port) {
        stored.port = default_port;
        or_stop(save_config(stored));
    }
    return Config{program_version, *stored.port, stored};
}

bool interactive_mode(const Args& args, const StorageConfig& stored) {
    return args.interactive || !stored.interactive || *stored.interactive;
}

void mark_interactive(Config& config) {
    if (config.storage_config.interactive != true) {
        config.storage_config.interactive = true;
        or_stop(save_config(config.storage_config));
    }
}

void apply_port_option(Config& config, const Args& args) {
    if (!args.port) return;
    config.port = *args.port;
    if (config.storage_config.port != args.port) {
        config.storage_config.port = args.port;
        or_stop(save_config(config.storage_config));
    }
}

// The newest version becomes the run's version: every release path and address follow it.
Status adopt_latest_version(Config& config) {
    TRY_ASSIGN(config.version, get_latest_version(or_stop(latest_version_url())));
    spdlog::info("最新版本: {}", config.version);
    return {};
}

// The service executable's path, which must be UTF-8 to be started.
std::string web_bin_path_utf8(const Config& config) {
    std::string path = or_stop(web_bin_path(config));
    if (!is_valid_utf8(path))
        fatal_stop("The path of the service executable is not valid UTF-8", path);
    return path;
}

// True when the release's executable is in place: a regular file (symbolic links followed; a
// dangling link or a path that cannot be examined counts as absent). A directory of its name, as
// an older extraction could leave, is no release: the next download and extraction either put
// the file in its place or fail naming the directory.
bool release_in_place(const Config& config) {
    struct stat status;
    if (stat(web_bin_path_utf8(config).c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    spdlog::info("文件已存在, 跳过下载");
    return true;
}

// The release directory with its missing ancestors, then the archive into it; the server's
// answer to the download.
HttpHead download_release(const Config& config) {
    std::string archive = or_stop(web_bin_zip_path(config));
    or_stop(make_directories(or_stop(web_bin_dir(config))));
    HttpHead answer = or_stop(download_bin(or_stop(bin_zip_url(config)), archive));
    spdlog::info("文件 {} 下载成功, 正在解压", archive);
    return answer;
}

bool is_success(const HttpHead& answer) {
    return answer.status >= 200 && answer.status < 300;
}

// An extraction failure after an answer that was no success names the answer: the archive is
// likely the server's error page. "Not a zip archive (the server answered 404 Not Found)".
Error with_server_answer(Error error, const HttpHead& answer) {
    if (is_success(answer)) return error;
    std::string note = fmt::format(" (the server answered {})", status_text(answer));
    (error.causes.empty() ? error.message : error.causes.back()) += note;
    return error;
}

// Unpacks the downloaded archive into the release directory. Only opening the archive is an
// error handed back; a failure of the extraction itself stops the run, naming the server's answer
// when that was no success (an error page saved as the archive).
Status extract_release(const Config& config, const HttpHead& answer) {
    std::string archive = or_stop(web_bin_zip_path(config));
    Fd fd(open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        std::string reason = std::strerror(errno);
        return Error{fmt::format("Failed to open the downloaded archive '{}'", archive), {reason}};
    }
    if (Status extracted = unzip(std::move(fd), or_stop(web_bin_dir(config))); !extracted)
        fatal_stop(with_server_answer(std::move(extracted).error(), answer));
    spdlog::info("文件解压完毕");
    return {};
}

// The wish from the command line, else the stored one, else wanted.
void apply_auto_launch_choice(Config& config, const Args& args) {
    bool stored_or_default = config.storage_config.is_auto_launch.value_or(true);
    or_stop(set_auto_launch(config, args.auto_launch.value_or(stored_or_default)));
}

// An interactive run ends by waiting for the user, unless the settings say the dialogue is done.
bool waits_at_closing_prompt(const Config& config) {
    return config.storage_config.interactive != false;
}

void launch_service(const Config& config) {
    or_stop(start_process(web_bin_path_utf8(config), config.port));
    spdlog::info("启动成功");
}

// One deployment at a time in a program directory: runs side by side would truncate each
// other's archive, start a half-unpacked release, or save old settings over newer ones. A second
// run waits for the first and then goes on with what it left.
Fd lock_program_dir() {
    auto dir = current_dir();
    if (!dir) return {};  // loading the settings stops the run with this error
    return lock_directory(*dir, [&] {
        std::fputs(
            fmt::format("kestrix-deploy: another deployment is running in {}, waiting for it\n",
                        *dir)
                .c_str(),
            stderr);
        std::fflush(stderr);
    });
}

// After an interactive run: remember that the dialogue is done, then wait for the user, letting
// other runs go on meanwhile.
void close_interactive_run(Config& config, Fd& lock) {
    if (!waits_at_closing_prompt(config)) return;
    config.storage_config.interactive = false;
    or_stop(save_config(config.storage_config));
    lock.reset();
    std::fflush(stdout);
    (void)write_output("安装结束, 按任意键退出...\n");  // where the dialogue was answered
    or_stop(read_input_line());
}

}  // namespace

int run_deployment(const Args& args) {
    Fd lock = lock_program_dir();
    Config config = load_run_config();
    if (interactive_mode(args, config.storage_config)) {
        mark_interactive(config);
        or_stop(interactive_install(config));
    }
    or_stop(init_logging());
    apply_port_option(config, args);
    if (Status adopted = adopt_latest_version(config); !adopted)
        return report_error(adopted.error());
    if (!release_in_place(config)) {
        HttpHead answer = download_release(config);
        if (Status extracted = extract_release(config, answer); !extracted)
            return report_error(extracted.error());
    }
    apply_auto_launch_choice(config, args);
    launch_service(config);

    close_interactive_run(config, lock);
    return exit_success;
}
