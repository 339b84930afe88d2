/*
 * Gives each test a scratch tree to run the installer in, and a runner that starts a program,
 * collects both its output streams and reports how it ended. A ProgramDir builds the tree inside a
 * TempDir; its run method fills in defaults, builds the command line and environment, and hands
 * them to run_program. That function wraps the command in layers, outermost a shell for limits,
 * then a memory meter, then any test wrapper. It polls the pipes until the program itself exits or
 * the deadline passes. The small file, quoting and waiting helpers stand alone.
 */
#include "program_dir.h"

#include "held_port.h"
#include "host/signals.h"
#include "settings/storage_config.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp overwrites the six X characters in place, so the
    // string holds the real path afterwards.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kestrix-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Tests make directories read-only on purpose; give write access back so removal works.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // This happens before the iterator steps into the directory, so one without read
        // permission can still be entered. Symbolic links are left out because chmod follows them
        // and would change a directory outside the tree.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) chmod(it->path().c_str(), 0700);
    }
    // The loop visits only what lies below path_, so the top directory needs its own chmod.
    chmod(path_.c_str(), 0700);
    std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path);
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string shell_quoted(const std::string& word) {
    std::string quoted = "'";
    // A quote closes the quoted word, adds an escaped quote and opens the word again: it's becomes
    // 'it'\''s'.
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

bool wait_until(const std::function<bool()>& condition) {
    for (int i = 0; i < 400; ++i) {
        // Checked before the first sleep, so a condition that already holds costs no wait.
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    // Keeps the low eight bits of each output. The standard fixes the sequence of mt19937, so a
    // seed gives the same bytes with any library.
    for (char& c : bytes) c = static_cast<char>(generator());
    return bytes;
}

std::string settings_file(std::optional<std::uint16_t> port, std::optional<bool> auto_launch,
                          std::optional<bool> interactive) {
    return format_storage_config(StorageConfig{port, auto_launch, interactive});
}

std::uint16_t settled_port() {
    // Asked for once, on the first call; later calls return the same port, so settings written at
    // different moments agree.
    static const std::uint16_t port = unused_port();
    return port;
}

std::string settled_settings(bool auto_launch, std::uint16_t port) {
    return settings_file(port, auto_launch, false);
}

bool path_exists(const std::string& path) {
    struct stat status;
    // lstat makes a dangling symbolic link count as existing. Any failure, such as a parent that
    // cannot be searched, reads as absent.
    return lstat(path.c_str(), &status) == 0;
}

ProgramDir::ProgramDir(const std::string& dir_name)
    : dir_(root_ / dir_name), home_(root_ / "home"), work_(root_ / "work") {
    for (const auto& d : {dir_, home_, work_}) std::filesystem::create_directory(d);
    // copy_file carries the permission bits over, so the copy is executable.
    std::filesystem::copy_file(KESTRIX_DEPLOY_BINARY, binary());
}

std::vector<std::string> ProgramDir::environment() const {
    EnvironmentChanges changes{{"HOME", home_},
                               {"KESTRIX_LOOKUP_BASE_URL", "https://127.0.0.1:9"},
                               {"KESTRIX_DOWNLOAD_BASE_URL", "https://127.0.0.1:9"}};
    // Applied last, so a test's own entry replaces a default of the same name, HOME included.
    for (const auto& [name, value] : env) changes[name] = value;
    return scrubbed_environment(changes);
}

namespace {

// The words of KESTRIX_TEST_WRAPPER, none when it is unset or empty.
std::vector<std::string> test_wrapper() {
    std::vector<std::string> words;
    const char* wrapper = std::getenv("KESTRIX_TEST_WRAPPER");
    std::istringstream in(wrapper ? wrapper : "");
    // Splits at white space only; quotes have no meaning here, so no word can contain a space.
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

}  // namespace

std::vector<std::string> ProgramDir::command(const std::vector<std::string>& args,
                                             const std::string& program) const {
    std::vector<std::string> argv = test_wrapper();
    argv.push_back(program.empty() ? binary() : program);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

RunResult ProgramDir::run(const std::vector<std::string>& args, const RunOptions& options) const {
    RunOptions resolved = options;
    if (resolved.cwd.empty()) resolved.cwd = work_;
    // The default of 60 seconds becomes 600 under a wrapper.
    if (!test_wrapper().empty()) resolved.timeout_seconds *= 10;
    return run_program(command(args, options.program), environment(), resolved);
}

namespace {

// Expects a non-blocking descriptor: read then gives -1 once the pipe is empty and 0 at its end,
// and both return. On a blocking one it would wait until every writer had closed.
void drain(int fd, std::string& into) {
    char buffer[65536];
    while (true) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) return;
        into.append(buffer, n);
    }
}

}  // namespace

namespace {

// The command under a shell that runs `setup` and then replaces itself with the program, which
// inherits the limits and ignored signals set; the shell counts a file-size limit in blocks of
// 512 bytes.
std::vector<std::string> under_shell_setup(const std::vector<std::string>& argv,
                                           const RunOptions& options) {
    std::string setup = options.shell_setup;
    if (options.file_size_limit) {
        if (!setup.empty()) setup += " && ";
        // A limit of 1048576 bytes becomes "ulimit -f 2048".
        setup += "ulimit -f " + std::to_string(*options.file_size_limit / 512);
    }
    if (setup.empty()) return argv;
    // The first word after the script becomes $0 and the rest "$@", so the command's words never
    // pass through shell parsing and need no quoting. The && keeps the program from starting when
    // the setup fails.
    std::vector<std::string> wrapped{"/bin/sh", "-c", setup + " && exec \"$0\" \"$@\""};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

}  // namespace

RunResult run_program(const std::vector<std::string>& command,
                      const std::vector<std::string>& environment, const RunOptions& options) {
    std::vector<std::string> argv = command;
    std::optional<TempDir> memory_report;
    if (options.measure_memory) {
        memory_report.emplace();
        argv.insert(argv.begin(), {KESTRIX_PEAK_MEMORY_BINARY, memory_report->path() + "/peak"});
    }
    // Comes after the memory meter is put in front, so the limits cover the meter too.
    argv = under_shell_setup(argv, options);
    int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
    // Close-on-exec leaves the program only the copies made by dup2. Otherwise it would hold the
    // write end of its own input pipe and never see the end of its input.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!options.input.empty()) {
        if (pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    } else {
        std::string source = options.input_file.empty() ? "/dev/null" : options.input_file;
        posix_spawn_file_actions_addopen(&actions, 0, source.c_str(), O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // Actions run in the order added, so a relative input_file is opened from the caller's
    // directory, while a relative argv[0] is looked up from cwd.
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

    std::vector<char*> c_argv, c_env;
    for (const auto& a : argv) c_argv.push_back(const_cast<char*>(a.c_str()));
    c_argv.push_back(nullptr);
    for (const auto& e : environment) c_env.push_back(const_cast<char*>(e.c_str()));
    c_env.push_back(nullptr);

    // A session of its own: without a controlling terminal the run cannot reach the terminal the
    // tests were started from.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int signal_number : options.blocked_signals) sigaddset(&blocked, signal_number);
    // Set even when empty, so the program does not inherit signals blocked in the calling thread.
    posix_spawnattr_setsigmask(&attributes, &blocked);
    // The C library's own signals at their default, as a shell's fork and exec leave them: its
    // posix_spawn would hand the program 32 and 33 ignored.
    sigset_t reserved;
    sigemptyset(&reserved);
    for (int signal_number = 32; signal_number < SIGRTMIN; ++signal_number)
        add_reserved_signal(reserved, signal_number);
    posix_spawnattr_setsigdefault(&attributes, &reserved);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid;
    int spawned =
        posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, c_argv.data(), c_env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (in_pipe[0] >= 0) {
        close(in_pipe[0]);
        // Small inputs fit the pipe; the child reads them at its own pace.
        ssize_t ignored = write(in_pipe[1], options.input.data(), options.input.size());
        (void)ignored;
        close(in_pipe[1]);
    }
    if (spawned != 0) throw std::runtime_error("cannot start " + argv[0]);

    // Affects only the parent's read ends; the program's writes still block as usual when a pipe
    // is full.
    for (int fd : {out_pipe[0], err_pipe[0]}) fcntl(fd, F_SETFL, O_NONBLOCK);
    RunResult result;
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
    int wait_status = 0;
    // Read until the program itself ends: a service it started may keep the pipes open.
    while (true) {
        pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
        // The 20 ms limit brings the loop round to waitpid and the deadline even when nothing is
        // written.
        poll(fds, 2, 20);
        drain(out_pipe[0], result.out);
        std::size_t err_before = result.err.size();
        drain(err_pipe[0], result.err);
        if (options.on_err && result.err.size() != err_before) options.on_err(result.err);
        pid_t done = waitpid(pid, &wait_status, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            // Kills only the program, not services it started. The waitpid after it reaps the
            // process and yields the status, here 128 + 9 = 137.
            kill(pid, SIGKILL);
            waitpid(pid, &wait_status, 0);
            break;
        }
    }
    // Picks up what was written between the last drain and the exit. Being non-blocking, it does
    // not wait for a service that still holds the pipe.
    drain(out_pipe[0], result.out);
    drain(err_pipe[0], result.err);
    close(out_pipe[0]);
    close(err_pipe[0]);
    if (memory_report) {
        std::ifstream report(memory_report->path() + "/peak");
        // Stays 0 when the report is absent or holds no number.
        report >> result.peak_rss_kib;
    }
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    return result;
}
