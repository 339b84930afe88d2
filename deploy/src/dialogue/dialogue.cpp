#include "dialogue/dialogue.h"

#include "dialogue/line_input.h"
#include "dialogue/prompts.h"
#include "dialogue/terminal.h"
#include "host/autostart.h"
#include "host/own_service.h"
#include "settings/program_paths.h"
#include "util/fd.h"
#include "util/number.h"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

namespace {

constexpr const char* auto_launch_message = "是否开机自启";
constexpr const char* auto_launch_help = "↑↓ 移动, 回车确定 ✅, 输入以筛选";
constexpr const char* rule = "==============================\n";
constexpr const char* prompt_failed = "出现错误，请重试";

// Without a terminal no answer can be had, on this start or any later one like it: the error
// says how to go on.
Error no_terminal(const Error& reason) {
    auto path = settings_path();
    return Error{prompt_failed,
                 {fmt::format("{}; run kestrix-deploy once in a terminal, or write `interactive: "
                              "false` into '{}'",
                              reason.text(), path ? *path : settings_file_name)}};
}

// On the terminal the answers come from; a summary that cannot be shown is no reason to stop.
void write_text(const std::string& text) {
    std::fflush(stdout);
    (void)write_output(text);
}

// The device a terminal descriptor is on: /dev/tty itself reports device 5,0 to fstat, whatever
// terminal it stands for, so the kernel is asked for the real one (TIOCGDEV).
std::optional<unsigned> terminal_device(int fd) {
    unsigned device = 0;
    if (ioctl(fd, TIOCGDEV, &device) != 0) return std::nullopt;
    return device;
}

bool same_file(int a, int b) {
    struct stat first, second;
    if (fstat(a, &first) != 0 || fstat(b, &second) != 0) return false;
    if (S_ISCHR(first.st_mode) && S_ISCHR(second.st_mode)) {
        auto first_terminal = terminal_device(a), second_terminal = terminal_device(b);
        if (first_terminal && second_terminal) return *first_terminal == *second_terminal;
        return first.st_rdev == second.st_rdev;
    }
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Whether this run's dialogue found its terminal and began to ask: before that, no prompt was
// drawn anywhere a failure could be shown.
bool dialogue_begun = false;

// This directory's running service on the port over TCP, with nothing on it over UDP: a port the
// run may take, since it keeps that service or replaces it with a newer release.
std::optional<OwnService> own_service_on(std::uint16_t port) {
    Result<std::string> dir = program_dir();
    if (!dir || !can_bind(AF_INET6, SOCK_DGRAM, port) || !can_bind(AF_INET, SOCK_DGRAM, port))
        return std::nullopt;
    PortHolder holder = port_holder(*dir, port);
    if (holder.kind != PortHolder::Kind::own_service) return std::nullopt;
    return holder.service;
}

Status hold_dialogue(Config& config) {
    dialogue_begun = true;
    const std::string port_message = fmt::format("请输入端口号? (默认使用 {})", default_port);
    TRY_ASSIGN(PromptAnswer port_answer,
               text_prompt(port_message, validate_port_answer).context(prompt_failed));
    config.port = parse_port_answer(port_answer.text).value_or(default_port);
    if (std::optional<OwnService> own = own_service_on(config.port))
        write_text(
            fmt::format("端口 {} 正由本目录运行中的服务 kestrix-web {} (进程 {}) 使用, "
                        "安装将保留该服务, 或换成更新的版本\n",
                        config.port, own->version, own->pid));
    if (config.storage_config.port != config.port) {
        config.storage_config.port = config.port;
        TRY(save_config(config.storage_config));
    }

    TRY_ASSIGN(
        PromptAnswer auto_launch_answer,
        select_prompt(auto_launch_message, {"是", "否"}, auto_launch_help).context(prompt_failed));
    TRY(set_auto_launch(config, auto_launch_answer.choice == 0));

    bool auto_launch = config.storage_config.is_auto_launch.value_or(true);
    write_text(
        fmt::format("{}请确认如下设置\n \n端口号: {}\n开机自启: {}\n \n"
                    "按任意键以继续安装, 取消安装请输入 Ctrl+C\n",
                    rule, config.port, auto_launch ? "是" : "否"));
    TRY(read_input_line());
    write_text(fmt::format("确认完毕, 开始安装\n{}", rule));
    return {};
}

}  // namespace

std::optional<std::uint16_t> parse_port_answer(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    auto value = parse_decimal(text, 65535);
    if (!value) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

std::string port_taken_message(std::uint16_t port) {
    return fmt::format("端口: {} 已被占用, 请更换其他端口", port);
}

bool is_port_free(std::uint16_t port) {
    return can_bind(AF_INET6, SOCK_STREAM, port) && can_bind(AF_INET, SOCK_STREAM, port) &&
           can_bind(AF_INET6, SOCK_DGRAM, port) && can_bind(AF_INET, SOCK_DGRAM, port);
}

std::optional<std::string> validate_port_answer(const std::string& text) {
    std::optional<std::uint16_t> port = parse_port_answer(text);
    if (!port && !text.empty()) return "端口号输入有误";
    std::uint16_t candidate = port.value_or(default_port);
    if (!is_port_free(candidate) && !own_service_on(candidate))
        return port_taken_message(candidate);
    return std::nullopt;
}

Status interactive_install(Config& config) {
    if (Status terminal = terminal_available(); !terminal) return no_terminal(terminal.error());
    return hold_dialogue(config);
}

void show_where_the_dialogue_was(std::string_view diagnostic) {
    if (!dialogue_begun) return;
    int fd = dialogue_output();
    if (!isatty(fd) || same_file(fd, STDERR_FILENO)) return;
    write_text(std::string(diagnostic));
}
