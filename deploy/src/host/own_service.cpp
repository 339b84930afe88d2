#include "host/own_service.h"

#include "settings/config.h"
#include "util/fd.h"
#include "util/path.h"

#include <dirent.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace {

constexpr std::string_view deleted_suffix = " (deleted)";

std::string read_text(const std::string& path) {
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The inodes of the TCP sockets that listen on `port`, IPv4 and IPv6; nothing without /proc.
std::set<std::string> listening_inodes(std::uint16_t port) {
    std::set<std::string> inodes;
    const std::string port_hex = fmt::format(":{:04X}", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream lines(read_text(table));
        std::string line;
        std::getline(lines, line);  // the heading
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::vector<std::string> field{std::istream_iterator<std::string>(fields), {}};
            // 0A: LISTEN. The local address ends in ":PORT", four hexadecimal digits.
            if (field.size() < 10 || field[3] != "0A" || !field[1].ends_with(port_hex)) continue;
            inodes.insert(field[9]);
        }
    }
    return inodes;
}

std::vector<pid_t> process_ids() {
    std::vector<pid_t> pids;
    DIR* proc = opendir("/proc");
    if (!proc) return pids;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (pid > 0 && *end == '\0') pids.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return pids;
}

// For each socket inode, the visible processes that hold it.
std::map<std::string, std::set<pid_t>> socket_owners(const std::set<std::string>& inodes) {
    std::map<std::string, std::set<pid_t>> owners;
    for (pid_t pid : process_ids()) {
        std::string fd_dir = fmt::format("/proc/{}/fd", pid);
        DIR* fds = opendir(fd_dir.c_str());
        if (!fds) continue;
        while (dirent* entry = readdir(fds)) {
            std::optional<std::string> target = read_link(join_path(fd_dir, entry->d_name));
            if (!target || !target->starts_with("socket:[") || !target->ends_with(']')) continue;
            std::string inode = target->substr(8, target->size() - 9);
            if (inodes.count(inode)) owners[inode].insert(pid);
        }
        closedir(fds);
    }
    return owners;
}

// /proc/PID/exe without the " (deleted)" the kernel adds once the file was replaced or removed.
std::optional<std::string> process_executable(pid_t pid) {
    std::optional<std::string> exe = read_link(fmt::format("/proc/{}/exe", pid));
    if (exe && exe->ends_with(deleted_suffix)) exe->resize(exe->size() - deleted_suffix.size());
    return exe;
}

// The state letter and the start time (in clock ticks after boot) of /proc/PID/stat.
struct ProcessStat {
    char state = '?';
    std::string start_time;
};

std::optional<ProcessStat> process_stat(pid_t pid) {
    std::string stat = read_text(fmt::format("/proc/{}/stat", pid));
    std::size_t end_of_command = stat.rfind(')');
    if (end_of_command == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(end_of_command + 1));
    std::vector<std::string> field{std::istream_iterator<std::string>(fields), {}};
    // From the state (the third field) on; the start time is the 22nd.
    if (field.size() < 20 || field[0].size() != 1) return std::nullopt;
    return ProcessStat{field[0][0], field[19]};
}

std::optional<std::string> real_path(const std::string& path) {
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved)) return std::nullopt;
    return std::string(resolved);
}

// The release a process runs when its executable is PROGRAM_DIR/VERSION/kestrix-web: what the
// kernel names is a real path already, so it is held to the program directory's real path.
std::optional<OwnService> as_own_service(const std::string& real_program_dir, pid_t pid) {
    std::optional<std::string> exe = process_executable(pid);
    if (!exe) return std::nullopt;
    SplitPath release = split_path(*exe);
    if (release.name != web_bin_name) return std::nullopt;
    SplitPath program = split_path(release.directory);
    if (program.directory != real_program_dir || !is_version_name(program.name))
        return std::nullopt;
    std::optional<ProcessStat> stat = process_stat(pid);
    if (!stat) return std::nullopt;
    return OwnService{pid, std::string(program.name), *exe, stat->start_time};
}

std::string describe(pid_t pid) {
    std::optional<std::string> exe = process_executable(pid);
    return exe ? fmt::format("process {} ({})", pid, *exe) : fmt::format("process {}", pid);
}

// Who listens on the port: this directory's service, or who else, as far as can be seen.
PortHolder find_holder(const std::string& program_dir, std::uint16_t port) {
    PortHolder other{PortHolder::Kind::other, {}, ""};
    std::set<std::string> inodes = listening_inodes(port);
    if (inodes.empty()) {
        other.holder = "no listening socket on it can be seen";
        return other;
    }
    std::map<std::string, std::set<pid_t>> owners = socket_owners(inodes);
    std::set<pid_t> pids;
    for (const auto& [inode, holders] : owners) pids.insert(holders.begin(), holders.end());
    std::optional<std::string> real_dir = real_path(program_dir);
    if (owners.size() == inodes.size() && pids.size() == 1 && real_dir) {
        if (auto own = as_own_service(*real_dir, *pids.begin()))
            return PortHolder{PortHolder::Kind::own_service, *own, ""};
    }
    std::vector<std::string> seen;
    for (pid_t pid : pids) seen.push_back(describe(pid));
    if (owners.size() < inodes.size()) seen.push_back("a process this user cannot see");
    other.holder = fmt::format("held by {}", fmt::join(seen, ", "));
    return other;
}

}  // namespace

bool can_bind(int family, int type, std::uint16_t port) {
    Fd socket_fd(socket(family, type | SOCK_CLOEXEC, 0));
    // A kernel built without IPv6 has no IPv6 socket that could hold the port.
    if (!socket_fd) return family == AF_INET6 && errno == EAFNOSUPPORT;
    int fd = socket_fd.get();
    sockaddr_storage address{};
    socklen_t length;
    if (family == AF_INET6) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_any;
        v6.sin6_port = htons(port);
        length = sizeof v6;
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(address);
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_ANY);
        v4.sin_port = htons(port);
        length = sizeof v4;
    }
    int on = 1;
    bool ok = type != SOCK_STREAM || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
    ok = ok && bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
    ok = ok && (type != SOCK_STREAM || listen(fd, 128) == 0);
    socklen_t bound_length = sizeof address;
    return ok && getsockname(fd, reinterpret_cast<sockaddr*>(&address), &bound_length) == 0;
}

bool tcp_port_free(std::uint16_t port) {
    return can_bind(AF_INET6, SOCK_STREAM, port) && can_bind(AF_INET, SOCK_STREAM, port);
}

PortHolder port_holder(const std::string& program_dir, std::uint16_t port) {
    if (port == 0 || tcp_port_free(port)) return {};
    PortHolder holder = find_holder(program_dir, port);
    // A holder gone while it was looked for (another run's test socket, a service that ended)
    // has left the port free.
    if (holder.kind == PortHolder::Kind::other && tcp_port_free(port)) return {};
    return holder;
}

bool still_running(const OwnService& service) {
    std::optional<ProcessStat> stat = process_stat(service.pid);
    if (!stat || stat->state == 'Z' || stat->state == 'X') return false;
    return stat->start_time == service.start_time &&
           process_executable(service.pid) == service.executable;
}

namespace {

// Waits up to `ms` for the process to end (gone, a zombie, or its pid taken by another).
bool ended_within(const OwnService& service, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (still_running(service)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Signals the process while it still is the one found; an ended one needs no signal.
Status send(const OwnService& service, int signal_number, const std::string& what) {
    if (!still_running(service)) return {};
    if (kill(service.pid, signal_number) == 0 || errno == ESRCH) return {};
    return errno_error(what);
}

}  // namespace

Status stop_own_service(const OwnService& service, int grace_ms) {
    const std::string what = fmt::format("Couldn't stop the running kestrix-web {} (process {})",
                                         service.version, service.pid);
    TRY(send(service, SIGTERM, what));
    if (ended_within(service, grace_ms)) return {};
    TRY(send(service, SIGKILL, what));
    if (ended_within(service, grace_ms)) return {};
    return Error{
        what,
        {fmt::format("it did not end within {} s of SIGTERM and SIGKILL", 2 * grace_ms / 1000)}};
}
