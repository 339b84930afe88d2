#include "host/launch.h"

#include "host/signals.h"
#include "util/fd.h"
#include "util/file_io.h"

#include <signal.h>
#include <spawn.h>
#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

extern char** environ;

namespace {

// The terminal number field of /proc/self/stat (the fifth after the command's closing
// parenthesis): non-zero when the process has a controlling terminal; nothing when unreadable.
std::optional<bool> terminal_in_proc_stat() {
    std::ifstream file("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::size_t end_of_command = stat.rfind(')');
    if (end_of_command == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(end_of_command + 1));
    std::string state;
    long parent = 0, group = 0, session = 0, terminal = 0;
    if (!(fields >> state >> parent >> group >> session >> terminal)) return std::nullopt;
    return terminal != 0;
}

// Opening /dev/tty succeeds when the process has a controlling terminal and fails with ENXIO when
// it has none. Any other failure (a root without /dev/tty, a descriptor limit) tells nothing, so
// /proc asks instead; where neither can tell, a session of its own is the side that keeps the
// service running.
bool has_controlling_terminal() {
    int fd = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return true;
    }
    if (errno == ENXIO) return false;
    return terminal_in_proc_stat().value_or(true);
}

// A posix_spawn object (the file actions, the attributes), initialised with its owner and
// destroyed with it, on every path.
template <typename T, int (*init)(T*), int (*destroy)(T*)>
class SpawnObject {
public:
    SpawnObject() : ready_(init(&object_) == 0) {}
    ~SpawnObject() {
        if (ready_) destroy(&object_);
    }
    SpawnObject(const SpawnObject&) = delete;
    SpawnObject& operator=(const SpawnObject&) = delete;

    // False when it could not be initialised.
    bool ready() const { return ready_; }
    T* get() { return &object_; }

private:
    T object_;
    bool ready_;
};
using SpawnFileActions = SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init,
                                     posix_spawn_file_actions_destroy>;
using SpawnAttributes =
    SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// A service that leads a session of its own outlives the terminal, but its writes to it would
// then fail (EIO) and its reads take the shell's keystrokes. So, as nohup and daemon(3) do, a
// terminal as standard input becomes /dev/null and as output or error the file `output_file`,
// opened for appending; descriptors that are no terminal pass unchanged. `output` keeps the file
// open until the service has it.
Status replace_terminal_streams(posix_spawn_file_actions_t* actions, const std::string& output_file,
                                Fd& output) {
    const Error failed{"Couldn't give the service its standard streams", {}};
    if (isatty(STDIN_FILENO) &&
        posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0)
        return failed;
    if (!isatty(STDOUT_FILENO) && !isatty(STDERR_FILENO)) return {};
    TRY_ASSIGN(output,
               open_fd(output_file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                       fmt::format("Failed to open the service's output file '{}'", output_file),
                       0666, FifoOpen::never_waits));
    for (int fd : {STDOUT_FILENO, STDERR_FILENO})
        if (isatty(fd) && posix_spawn_file_actions_adddup2(actions, output.get(), fd) != 0)
            return failed;
    spdlog::info("服务输出写入: {}", output_file);
    return {};
}

}  // namespace

Status start_process(const std::string& path, std::uint16_t port, const std::string& output_file) {
    spdlog::info("文件全路径: {}", path);
    const Error failed{fmt::format("运行 {} 失败, 请尝试手动运行", path), {}};

    std::string program = path;
    std::string option = "-p";
    std::string port_text = std::to_string(port);
    char* argv[] = {program.data(), option.data(), port_text.data(), nullptr};

    SpawnFileActions actions;
    if (!actions.ready()) return failed;
    const bool own_session = has_controlling_terminal();
    Fd output;
    if (own_session) TRY(replace_terminal_streams(actions.get(), output_file, output));
    // What the installer opens is close-on-exec already; this also keeps back descriptors that
    // whoever started the installer left open, which are not the service's to hold.
    if (posix_spawn_file_actions_addclosefrom_np(actions.get(), 3) != 0) return failed;

    // The service starts with the signals as the installer was given them: what the installer
    // ignores for itself goes back to the default it was given, the mask is the one it started
    // with, and everything else passes through exec as it came (handled signals at default).
    SpawnAttributes attributes;
    if (!attributes.ready()) return failed;
    const StartingSignals& given = starting_signals();
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    // In the installer's process group the service would share the fate of the terminal's
    // foreground job: a session leader that ends (ssh -t, setsid -c, script -c, a new tmux
    // window) hangs it up, and under `stty tostop` a write from a background group stops it,
    // and the stopped group is hung up once the installer, its parent, has gone.
    if (own_session) flags |= POSIX_SPAWN_SETSID;
    bool set = posix_spawnattr_setsigdefault(attributes.get(), &given.back_to_default) == 0 &&
               posix_spawnattr_setsigmask(attributes.get(), &given.mask) == 0 &&
               posix_spawnattr_setflags(attributes.get(), flags) == 0;

    // glibc's posix_spawn waits until the child has called execve and returns its error, so a
    // missing, non-executable or unrunnable file shows here rather than as a child's exit.
    pid_t pid;
    if (!set ||
        posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv, environ) != 0)
        return failed;
    // The pid is dropped on purpose: the service runs on by itself.
    return {};
}
