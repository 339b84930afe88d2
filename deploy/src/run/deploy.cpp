#include "run/deploy.h"

#include "archive/extract.h"
#include "dialogue/dialogue.h"
#include "dialogue/line_input.h"
#include "dialogue/terminal.h"
#include "host/autostart.h"
#include "host/launch.h"
#include "host/own_service.h"
#include "release/download.h"
#include "release/lookup.h"
#include "release/proxy_variable.h"
#include "run/failure.h"
#include "settings/config.h"
#include "settings/endpoints.h"
#include "settings/logging.h"
#include "settings/program_paths.h"
#include "util/dir_lock.h"
#include "util/file_io.h"
#include "util/path.h"
#include "util/utf8.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

namespace {

// The stored settings, with the default port stored when none is, and the run's Config.
Result<Config> load_run_config() {
    // A malformed KESTRIX_* override stops the run before anything changes, and so does a proxy
    // that libcurl could not parse.
    TRY(endpoints());
    TRY(stall_interval());
    TRY(check_proxy_variable());
    TRY_ASSIGN(StorageConfig stored, StorageConfig::load());
    if (!stored.port) {
        stored.port = default_port;
        TRY(save_config(stored));
    }
    return Config{program_version, *stored.port, stored};
}

bool interactive_mode(const Args& args, const StorageConfig& stored) {
    return args.interactive || !stored.interactive || *stored.interactive;
}

Status mark_interactive(Config& config) {
    if (config.storage_config.interactive == true) return {};
    config.storage_config.interactive = true;
    return save_config(config.storage_config);
}

// The run's port: the command line's, when it gives one.
void apply_port_option(Config& config, const Args& args) {
    if (args.port) config.port = *args.port;
}

// The command line's port is stored only once the run may take it: a port that stops the run
// leaves the settings as they were, so the next plain run goes on with the stored one.
Status store_port_option(Config& config, const Args& args) {
    if (!args.port || config.storage_config.port == args.port) return {};
    config.storage_config.port = args.port;
    return save_config(config.storage_config);
}

// The run ends on a failed dialogue with its diagnostic on standard error, which the person who
// answered may not see (under nohup it goes to nohup.out): it is shown where the prompts were,
// too, in the same words.
StepResult<> shown_at_the_prompts(StepResult<> held) {
    if (!held) show_where_the_dialogue_was(diagnostic_text(held.error()));
    return held;
}

// The port the service is to take: free, or held by this directory's own service, which the
// launch keeps or replaces. Anything else stops the run here, before anything is downloaded: a
// service started there could not bind.
Result<std::optional<OwnService>> check_service_port(const Config& config) {
    TRY_ASSIGN(std::string dir, program_dir());
    PortHolder holder = port_holder(dir, config.port);
    if (holder.kind == PortHolder::Kind::other)
        return Error{port_taken_message(config.port), {holder.holder}};
    if (holder.kind == PortHolder::Kind::nothing) return std::optional<OwnService>{};
    return std::optional<OwnService>{holder.service};
}

// The newest version becomes the run's version: every release path and address follow it.
Status adopt_latest_version(Config& config, const std::string& lookup_url) {
    TRY_ASSIGN(config.version, get_latest_version(lookup_url));
    spdlog::info("最新版本: {}", config.version);
    return {};
}

// The service executable's path, which must be UTF-8 to be started.
Result<std::string> web_bin_path_utf8(const Config& config) {
    TRY_ASSIGN(std::string path, web_bin_path(config));
    if (!is_valid_utf8(path))
        return Error{"The path of the service executable is not valid UTF-8", {path}};
    return path;
}

// True when the release's executable is in place: a regular file (symbolic links followed; a
// dangling link or a path that cannot be examined counts as absent). A directory of its name, as
// an older extraction could leave, is no release: the next download and extraction either put
// the file in its place or fail naming the directory.
bool release_in_place(const std::string& web_bin) {
    struct stat status;
    if (stat(web_bin.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    spdlog::info("文件已存在, 跳过下载");
    return true;
}

// The release directory with its missing ancestors, then the archive into it; the server's
// answer to the download.
Result<HttpHead> download_release(const Config& config, const std::string& archive) {
    TRY_ASSIGN(std::string release_dir, web_bin_dir(config));
    TRY(make_directories(release_dir));
    TRY_ASSIGN(std::string url, bin_zip_url(config));
    TRY_ASSIGN(HttpHead answer, download_bin(url, archive));
    spdlog::info("文件 {} 下载成功, 正在解压", archive);
    return answer;
}

// The downloaded archive, open for reading.
Result<Fd> open_archive(const std::string& archive) {
    return open_fd(archive, O_RDONLY | O_CLOEXEC,
                   fmt::format("Failed to open the downloaded archive '{}'", archive));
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

// Unpacks the opened archive into the release directory.
Status extract_release(const Config& config, Fd archive, const HttpHead& answer) {
    TRY_ASSIGN(std::string release_dir, web_bin_dir(config));
    if (Status extracted = unzip(std::move(archive), release_dir); !extracted)
        return with_server_answer(std::move(extracted).error(), answer);
    spdlog::info("文件解压完毕");
    return {};
}

// The wish from the command line, else the stored one, else wanted.
Status apply_auto_launch_choice(Config& config, const Args& args) {
    bool stored_or_default = config.storage_config.is_auto_launch.value_or(true);
    return set_auto_launch(config, args.auto_launch.value_or(stored_or_default));
}

// An interactive run ends by waiting for the user, unless the settings say the dialogue is done.
bool waits_at_closing_prompt(const Config& config) {
    return config.storage_config.interactive != false;
}

// This directory's service found on the port is kept when it runs this run's release, and
// otherwise stopped now that the new release is in place, then the new one is started.
Status launch_service(const Config& config, const std::optional<OwnService>& running) {
    TRY_ASSIGN(std::string web_bin, web_bin_path_utf8(config));
    if (running && still_running(*running)) {
        if (running->version == config.version) {
            spdlog::info("kestrix-web {} 已在运行 (进程 {}), 无需重新启动", running->version,
                         running->pid);
            return {};
        }
        TRY(stop_own_service(*running));
        spdlog::info("已停止运行中的 kestrix-web {} (进程 {})", running->version, running->pid);
    }
    TRY_ASSIGN(std::string dir, program_dir());
    TRY(start_process(web_bin, config.port, join_path(dir, service_output_name)));
    spdlog::info("启动成功");
    return {};
}

// One deployment at a time in a program directory: runs side by side would truncate each
// other's archive, start a half-unpacked release, or save old settings over newer ones. A second
// run waits for the first and then goes on with what it left. A program directory that cannot be
// found stops the run there, before the overrides are checked; one that cannot be locked (a file
// system without locks, a directory the user may write but not read) is said, and the run goes
// on without the lock.
Result<Fd> lock_program_dir() {
    TRY_ASSIGN(std::string dir, program_dir());
    auto say = [](const std::string& line) {
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    };
    Result<Fd> lock = lock_directory(dir, [&] {
        say(fmt::format("kestrix-deploy: another deployment is running in {}, waiting for it\n",
                        dir));
    });
    if (lock) return lock;
    say(fmt::format("kestrix-deploy: cannot lock {} ({}), going on without the lock\n", dir,
                    lock.error().text()));
    return Fd{};
}

// After an interactive run: remember that the dialogue is done, then wait for the user, letting
// other runs go on meanwhile.
Status close_interactive_run(Config& config, Fd& lock) {
    if (!waits_at_closing_prompt(config)) return {};
    config.storage_config.interactive = false;
    TRY(save_config(config.storage_config));
    lock.reset();
    std::fflush(stdout);
    (void)write_output("安装结束, 按任意键退出...\n");  // where the dialogue was answered
    TRY(read_input_line());
    return {};
}

// The deployment, step by step. Every failure is a fatal stop but two, which are error reports:
// the version lookup, and opening the downloaded archive.
StepResult<> deploy(const Args& args) {
    TRY_ASSIGN(Fd lock, or_stop(lock_program_dir()));
    TRY_ASSIGN(Config config, or_stop(load_run_config()));
    if (interactive_mode(args, config.storage_config)) {
        TRY(or_stop(mark_interactive(config)));
        TRY(shown_at_the_prompts(or_stop(interactive_install(config))));
    }
    TRY(or_stop(init_logging()));
    apply_port_option(config, args);
    TRY_ASSIGN(std::optional<OwnService> running, or_stop(check_service_port(config)));
    TRY(or_stop(store_port_option(config, args)));
    TRY_ASSIGN(std::string lookup_url, or_stop(latest_version_url()));
    TRY(or_report(adopt_latest_version(config, lookup_url)));
    TRY_ASSIGN(std::string web_bin, or_stop(web_bin_path_utf8(config)));
    if (!release_in_place(web_bin)) {
        TRY_ASSIGN(std::string archive_path, or_stop(web_bin_zip_path(config)));
        TRY_ASSIGN(HttpHead answer, or_stop(download_release(config, archive_path)));
        TRY_ASSIGN(Fd archive, or_report(open_archive(archive_path)));
        TRY(or_stop(extract_release(config, std::move(archive), answer)));
    }
    TRY(or_stop(apply_auto_launch_choice(config, args)));
    TRY(or_stop(launch_service(config, running)));
    TRY(or_stop(close_interactive_run(config, lock)));
    return {};
}

}  // namespace

int run_deployment(const Args& args) {
    StepResult<> deployed = deploy(args);
    if (deployed) return exit_success;
    return end_run(deployed.error());
}
