/*
 * Starts a program on a fresh pseudo-terminal and drives it from the master side, collecting what
 * it prints. Output is picked up only while a wait runs: wait_for and wait_exit pull it in through
 * read_available. Both also reap the child and record that in exited_ and status_, so it is waited
 * for once. ShellSession puts an interactive bash on such a terminal, and children_of finds a
 * process's children through /proc.
 */
#include "pty_session.h"

#include "program_dir.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

PtySession::PtySession(const std::vector<std::string>& argv,
                       const std::vector<std::string>& environment, const PtyOptions& options) {
    // Built before the fork, since allocating in the child could deadlock if another thread held
    // the allocator's lock at that moment. The pointers borrow from `argv` and `environment`.
    std::vector<char*> c_argv, c_env;
    for (const auto& a : argv) c_argv.push_back(const_cast<char*>(a.c_str()));
    c_argv.push_back(nullptr);
    for (const auto& e : environment) c_env.push_back(const_cast<char*>(e.c_str()));
    c_env.push_back(nullptr);

    winsize size{};
    size.ws_row = options.rows;
    size.ws_col = options.columns;
    int slave = -1;
    if (openpty(&master_, &slave, nullptr, nullptr, &size) != 0)
        throw std::runtime_error("openpty failed");
    // Taken before the fork, so the program cannot have changed the mode yet.
    tcgetattr(slave, &initial_mode_);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // A master kept open in the child would stop hang_up() from hanging up the terminal.
        close(master_);
        // A session of its own with the terminal as controlling terminal and as 0, 1 and 2.
        if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) _exit(126);
        for (int fd = 0; fd <= 2; ++fd)
            if (dup2(slave, fd) < 0) _exit(126);
        if (slave > 2) close(slave);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
        // Redirected only after the terminal became the controlling one, so /dev/tty still reaches
        // it. Setup failures exit with 126, a failed execve with 127.
        if (!options.input_file.empty()) {
            int fd = open(options.input_file.c_str(), O_RDONLY);
            if (fd < 0 || dup2(fd, 0) < 0) _exit(126);
            close(fd);
        }
        if (!options.output_file.empty()) {
            int fd = open(options.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
            close(fd);
        }
        // Replaces the whole inherited mask, which survives execve; signals blocked in the test
        // process would otherwise stay blocked in the program.
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int signal_number : options.blocked_signals) sigaddset(&blocked, signal_number);
        if (sigprocmask(SIG_SETMASK, &blocked, nullptr) != 0) _exit(126);
        execve(c_argv[0], c_argv.data(), c_env.data());
        _exit(127);
    }
    // With the parent's copy closed, the master reports a hang-up once the last process holding
    // the slave is gone.
    close(slave);
    fcntl(master_, F_SETFD, FD_CLOEXEC);
}

PtySession::~PtySession() {
    if (!exited_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
}

void PtySession::send(std::string_view keys) {
    while (!keys.empty()) {
        ssize_t n = write(master_, keys.data(), keys.size());
        if (n <= 0) return;
        keys.remove_prefix(n);
    }
}

void PtySession::hang_up() {
    if (master_ >= 0) close(master_);
    master_ = -1;
}

// Does at most one read of up to 4096 bytes. A time-out, an error or a closed slave side leaves
// output_ unchanged, which callers take as no progress.
void PtySession::read_available(int timeout_ms) {
    if (master_ < 0) {  // hung up: nothing more to read, only the time to let pass
        poll(nullptr, 0, timeout_ms);
        return;
    }
    pollfd fd{master_, POLLIN, 0};
    if (poll(&fd, 1, timeout_ms) <= 0) return;
    char buffer[4096];
    ssize_t n = read(master_, buffer, sizeof buffer);
    if (n > 0) output_.append(buffer, n);
}

bool PtySession::wait_for(std::string_view text, int timeout_ms, std::size_t from) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (output_.find(text, from) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::size_t before = output_.size();
        read_available(20);
        // Reaped only when a read brought nothing. One last read then catches output written
        // between that read and the exit, before the final search decides.
        if (output_.size() == before && !exited_ && waitpid(pid_, &status_, WNOHANG) == pid_) {
            exited_ = true;
        }
        if (exited_ && output_.size() == before) {
            read_available(0);
            return output_.find(text, from) != std::string::npos;
        }
    }
    return true;
}

int PtySession::wait_exit(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!exited_) {
        read_available(20);  // keep the terminal drained so the program never blocks on output
        if (waitpid(pid_, &status_, WNOHANG) == pid_)
            exited_ = true;
        else if (std::chrono::steady_clock::now() > deadline)
            return -1;
    }
    // Collects what is still buffered after the exit, stopping at the first empty read. The cap of
    // 50 reads (50 * 4096 = 204800 bytes) ends the loop even if a surviving child keeps writing.
    for (int i = 0; i < 50; ++i) {
        std::size_t before = output_.size();
        read_available(0);
        if (output_.size() == before) break;
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
}

termios PtySession::mode() const {
    termios mode{};
    tcgetattr(master_, &mode);
    return mode;
}

namespace {

std::vector<std::string> shell_environment(const std::vector<std::string>& environment) {
    std::vector<std::string> result;
    for (const auto& variable : environment)
        if (!variable.starts_with("PS1=") && !variable.starts_with("HISTFILE="))
            result.push_back(variable);
    // Appended after any inherited PS1 is dropped, so wait_for_prompt has one known text to look
    // for; --norc keeps a startup file from changing it.
    result.push_back(std::string("PS1=") + ShellSession::prompt);
    result.push_back("HISTFILE=/dev/null");
    return result;
}

PtyOptions in_directory(const std::string& cwd) {
    PtyOptions options;
    options.cwd = cwd;
    return options;
}

}  // namespace

ShellSession::ShellSession(const std::vector<std::string>& environment, const std::string& cwd)
    : terminal_({"/bin/bash", "--norc", "--noprofile", "-i"}, shell_environment(environment),
                in_directory(cwd)) {}

void ShellSession::run(const std::vector<std::string>& argv) {
    std::string line;
    // {"ls", "a b"} becomes 'ls' 'a b', so the shell expands nothing in the words.
    for (const auto& word : argv) line.append(line.empty() ? "" : " ").append(shell_quoted(word));
    terminal_.send(line + "\r");
}

// Take `from` before typing the command, or a prompt already in the output satisfies the wait at
// once.
bool ShellSession::wait_for_prompt(std::size_t from, int timeout_ms) {
    return terminal_.wait_for(prompt, timeout_ms, from);
}

std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
        // The command name sits in parentheses and may itself hold spaces or ')', so fields are
        // counted from the last ')': "42 (a) b) S 7" leaves "S 7", state and parent.
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        char state;
        pid_t ppid = -1;
        if (fields >> state >> ppid && ppid == parent) children.push_back(std::stoi(name));
    }
    return children;
}
