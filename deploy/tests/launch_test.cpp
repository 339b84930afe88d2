// The service started by a real run of the installer: a stand-in script records what it was
// given, and the tests look at the process it leaves behind.
#include "host/launch.h"

#include "dialogue_driver.h"
#include "file_facts.h"
#include "held_port.h"
#include "program_dir.h"
#include "pty_session.h"
#include "release_site.h"
#include "service_script.h"
#include "tmux.h"
#include "zip_builder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

namespace {

const std::string settled = settled_settings(/*auto_launch=*/true);

struct CommandLineCase {
    std::vector<std::string> args;
    std::string port;
    bool from_home;  // started from the home directory rather than the work directory
};

TEST(ServiceLaunch, CommandLineAndWorkingDirectoryAreTheInstallers) {
    const CommandLineCase cases[] = {
        {{"--port", "8080"}, "8080", false},
        {{"-p", "0"}, "0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        ProgramDir program;
        TempDir scratch;
        write_file(program.path("deploy-config.yml"), settled);
        std::string marker = scratch / "marker";
        std::string service = place_service(
            program, write_marker(marker, "printf '%s\\n' \"$0\" \"$#\" \"$@\" \"$(pwd -P)\""));
        RunOptions options;
        if (c.from_home) options.cwd = program.home();
        RunResult run = program.run(c.args, options);
        ASSERT_EQ(run.status, 0) << run.err;
        std::string path = canonical_path(service);
        std::string cwd = canonical_path(c.from_home ? program.home() : program.work());
        EXPECT_EQ(wait_for_marker(marker), path + "\n2\n-p\n" + c.port + "\n" + cwd + "\n");
        EXPECT_TRUE(contains(run.out, "INFO] 文件全路径: " + path + "\n")) << run.out;
        EXPECT_TRUE(contains(run.out, "INFO] 启动成功\n")) << run.out;
    }
}

TEST(ServiceLaunch, ServiceThatCannotRunIsAFatalStop) {
    enum Fault { missing, not_executable, not_a_program };
    for (Fault fault : {missing, not_executable, not_a_program}) {
        SCOPED_TRACE(fault);
        ProgramDir program;
        write_file(program.path("deploy-config.yml"), settled);
        // The missing service is downloaded, from a release that lacks it.
        ReleaseSite site(run_version);
        TempDir scratch;
        write_zip(scratch / "release.zip", {zip_file_entry("README", "no service here\n")});
        site.serve_archive(file_response(scratch / "release.zip"));
        site.point(program);
        std::string service = place_service(program, "exit 0\n");
        if (fault == missing) std::filesystem::remove(service);
        if (fault == not_executable) chmod(service.c_str(), 0644);
        if (fault == not_a_program)
            write_file(service, std::string("\x7f"
                                            "ELF\x01\x02garbage",
                                            13));
        RunResult run = program.run({});
        EXPECT_EQ(run.status, 101);
        std::string path = canonical_path(program.dir()) + "/" + run_version + "/kestrix-web";
        EXPECT_TRUE(contains(run.err, "运行 " + path + " 失败, 请尝试手动运行\n")) << run.err;
        EXPECT_FALSE(contains(run.out, "启动成功")) << run.out;
    }
}

// The SigIgn and SigBlk masks a service from signal_state_service recorded.
struct SignalState {
    unsigned long long ignored = ~0ull, blocked = ~0ull;
};

std::string signal_state_service(const std::string& marker) {
    // grep takes the service's own process (exec), so what it reads is what the service got.
    return "exec grep -E '^Sig(Ign|Blk):' /proc/self/status >'" + marker + "'\n";
}

SignalState recorded_signals(const std::string& marker) {
    std::string text;
    EXPECT_TRUE(wait_until([&] {
        text = path_exists(marker) ? read_file(marker) : "";
        return contains(text, "SigIgn:");
    }));
    SignalState state;
    EXPECT_EQ(
        std::sscanf(text.c_str(), "SigBlk: %llx SigIgn: %llx", &state.blocked, &state.ignored), 2)
        << text;
    return state;
}

constexpr unsigned long long bit(int signal_number) {
    return 1ull << (signal_number - 1);
}

// Started from a shell that ignores some signals (nohup, `trap '' HUP`) or with a signal blocked,
// the installer hands the service what it was given; only what it ignores for itself (SIGPIPE,
// SIGXFSZ) goes back to what it came with, and so do 32 and 33, which the C library keeps for
// itself: all of SigIgn is what the installer was given.
TEST(ServiceLaunch, TheServiceGetsTheSignalsTheInstallerWasGiven) {
    struct Case {
        const char* setup;
        std::vector<int> blocked;
        unsigned long long ignored, blocked_mask;
    };
    const Case cases[] = {
        {"", {}, 0, 0},
        {"trap '' HUP INT", {SIGUSR1}, bit(SIGHUP) | bit(SIGINT), bit(SIGUSR1)},
        {"trap '' PIPE XFSZ", {SIGTERM}, bit(SIGPIPE) | bit(SIGXFSZ), bit(SIGTERM)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setup);
        ProgramDir program;
        TempDir scratch;
        write_file(program.path("deploy-config.yml"), settled);
        std::string marker = scratch / "signals";
        place_service(program, signal_state_service(marker));
        RunOptions options;
        options.shell_setup = c.setup;
        options.blocked_signals = c.blocked;
        RunResult run = program.run({}, options);
        ASSERT_EQ(run.status, 0) << run.err;
        SignalState state = recorded_signals(marker);
        EXPECT_EQ(state.ignored, c.ignored);
        EXPECT_EQ(state.blocked, c.blocked_mask);
    }
}

// What /proc/PID/stat says of a process's place among the terminal's jobs.
struct JobPlace {
    pid_t group = -1, session = -1;
    int terminal = -1;
};

JobPlace job_place(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    char state;
    pid_t parent;
    JobPlace place;
    fields >> state >> parent >> place.group >> place.session >> place.terminal;
    return place;
}

// A service that says which process it is, writes to its output at once, then answers on its
// port as kestrix-web does.
std::string answering_service(const std::string& pid_marker) {
    return write_marker(pid_marker, "echo $$") + "echo 'kestrix-web: starting'\nexec " +
           shell_quoted(KESTRIX_STANDIN_BINARY) + " \"$@\"\n";
}

// A settled program directory (no dialogue) whose service answers on `port`.
struct SettledAnsweringService {
    SettledAnsweringService() {
        write_file(program.path("deploy-config.yml"), settled);
        place_service(program, answering_service(pid_marker));
    }
    ProgramDir program;
    TempDir scratch;
    std::string pid_marker = scratch / "service.pid";
    std::uint16_t port = unused_port();
};

struct KillAtEnd {
    pid_t pid;
    ~KillAtEnd() {
        if (pid > 0) kill(pid, SIGKILL);
    }
};

// "Press any key to exit" invites Ctrl+C or closing the window. Either ends the installer, which
// then has nothing left to do, and not the service it started: started from a terminal, the
// service leads a session of its own, with no controlling terminal. Under `stty tostop` a
// background group's write to the terminal would stop it, and a stopped group is hung up once
// its parent has gone; the service here writes to the terminal at once.
TEST(ServiceLaunch, CtrlCOrAHangUpAtTheClosingPromptLeaveTheServiceRunning) {
    enum class Ending { ctrl_c, hang_up, enter_then_exit_the_shell };
    struct Case {
        const char* title;
        bool from_shell;  // typed into an interactive shell, else the terminal's session leader
        bool tostop;
        Ending ending;
    };
    const Case cases[] = {
        {"Ctrl+C, started from a shell", true, false, Ending::ctrl_c},
        {"hang-up, started from a shell", true, false, Ending::hang_up},
        {"hang-up, the terminal's own program", false, false, Ending::hang_up},
        {"Enter, then exit, started from a shell under stty tostop", true, true,
         Ending::enter_then_exit_the_shell},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        ProgramDir program;
        TempDir scratch;
        std::string pid_marker = scratch / "service.pid";
        place_service(program, answering_service(pid_marker));
        std::unique_ptr<ShellSession> shell;
        std::unique_ptr<PtySession> direct;
        if (c.from_shell) {
            shell = std::make_unique<ShellSession>(program.environment(), program.work());
            ASSERT_TRUE(shell->wait_for_prompt(0)) << shell->terminal().output();
            if (c.tostop) {
                std::size_t mark = shell->terminal().output().size();
                shell->terminal().send("stty tostop\r");
                ASSERT_TRUE(shell->wait_for_prompt(mark)) << shell->terminal().output();
            }
            shell->run(program.command({}));
        } else {
            PtyOptions options;
            options.cwd = program.work();
            direct =
                std::make_unique<PtySession>(program.command({}), program.environment(), options);
        }
        PtySession& terminal = shell ? shell->terminal() : *direct;
        std::uint16_t port = unused_port();
        ASSERT_TRUE(answer_port(terminal, std::to_string(port))) << terminal.output();
        ASSERT_TRUE(answer_auto_launch(terminal, key_enter)) << terminal.output();
        terminal.send(key_enter);
        ASSERT_TRUE(terminal.wait_for(closing_prompt)) << terminal.output();
        std::string pid_text = wait_for_marker(pid_marker);
        ASSERT_FALSE(pid_text.empty());
        KillAtEnd service{std::stoi(pid_text)};
        ASSERT_TRUE(contains(loopback_http_get(port), "kestrix-web")) << terminal.output();

        JobPlace place = job_place(service.pid);
        EXPECT_EQ(place.group, service.pid);
        EXPECT_EQ(place.session, service.pid);
        EXPECT_EQ(place.terminal, 0);

        std::size_t mark = terminal.output().size();
        if (c.ending == Ending::ctrl_c) {
            terminal.send(key_ctrl_c);
            ASSERT_TRUE(shell->wait_for_prompt(mark)) << terminal.output();
        } else if (c.ending == Ending::enter_then_exit_the_shell) {
            terminal.send(key_enter);
            ASSERT_TRUE(shell->wait_for_prompt(mark)) << terminal.output();
            EXPECT_TRUE(contains(loopback_http_get(port, 1), "kestrix-web")) << terminal.output();
            terminal.send("exit\r");
            EXPECT_EQ(terminal.wait_exit(), 0) << terminal.output();
        } else {
            terminal.hang_up();
            EXPECT_NE(terminal.wait_exit(), -1);  // the shell, or the installer itself, ends
        }
        EXPECT_TRUE(contains(loopback_http_get(port, 1), "kestrix-web")) << terminal.output();
    }
}

// Without a controlling terminal (cron, systemd, a fleet's remote command) the service stays in
// the installer's process group, as a program the installer starts would; it gets the signals as
// they were given to the installer (here SIGHUP ignored), not the installer's own (SIGPIPE and
// SIGXFSZ ignored).
TEST(ServiceLaunch, WithoutATerminalTheServiceStaysInTheInstallersProcessGroup) {
    SettledAnsweringService settled_service;
    auto& [program, scratch, pid_marker, port] = settled_service;
    RunOptions options;
    // The output to /dev/null: the runner's pipes close when the installer ends, and the service
    // goes on writing.
    options.shell_setup = "trap '' HUP; exec >/dev/null 2>&1";
    RunResult run = program.run({"--port", std::to_string(port)}, options);
    ASSERT_EQ(run.status, 0);
    std::string pid_text = wait_for_marker(pid_marker);
    ASSERT_FALSE(pid_text.empty());
    KillAtEnd service{std::stoi(pid_text)};
    ASSERT_TRUE(contains(loopback_http_get(port), "kestrix-web"));
    // The runner starts the installer as the leader of a session without a terminal.
    JobPlace place = job_place(service.pid);
    EXPECT_NE(place.group, service.pid);
    EXPECT_EQ(place.group, place.session);
    EXPECT_EQ(place.terminal, 0);

    std::istringstream status(read_file("/proc/" + std::to_string(service.pid) + "/status"));
    unsigned long long ignored = 0;
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("SigIgn:")) ignored = std::stoull(line.substr(7), nullptr, 16);
    EXPECT_EQ(ignored, bit(SIGHUP));  // 32 and 33, which the C library keeps, at their default
}

// The words of `argv`, each quoted, as one shell command line.
std::string command_line(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& word : argv) line.append(line.empty() ? "" : " ").append(shell_quoted(word));
    return line;
}

bool listens(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

// An sshd of the test's own on 127.0.0.1, with throw-away host and client keys, that lets root in
// with the client key; `unavailable` says why when it cannot run here.
class LoopbackSshd {
public:
    LoopbackSshd() {
        if (getuid() != 0) {
            unavailable = "needs root, to run an sshd";
            return;
        }
        if (access(sshd_program, X_OK) != 0) {
            unavailable = std::string("no ") + sshd_program + " (Debian's openssh-server)";
            return;
        }
        for (const char* key : {"host_key", "client_key"}) {
            RunResult made = run_program(
                {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir_ / key}, {}, {});
            if (made.status != 0) {
                unavailable = "ssh-keygen failed: " + made.err;
                return;
            }
        }
        port_ = unused_port();
        write_file(dir_ / "sshd_config",
                   "ListenAddress 127.0.0.1\nPort " + std::to_string(port_) + "\nHostKey " +
                       (dir_ / "host_key") + "\nPidFile none\nAuthorizedKeysFile " +
                       (dir_ / "client_key.pub") +
                       "\nAllowUsers root\nPermitRootLogin prohibit-password\n"
                       "PasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
                       "StrictModes no\nX11Forwarding no\n");
        write_file(dir_ / "known_hosts",
                   "[127.0.0.1]:" + std::to_string(port_) + " " + read_file(dir_ / "host_key.pub"));
        std::filesystem::create_directories("/run/sshd");  // its privilege separation directory
        std::string config = dir_ / "sshd_config", log = dir_ / "sshd.log";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT, 0644);
        std::vector<std::string> words = {sshd_program, "-D", "-e", "-f", config};
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        char* no_environment[] = {nullptr};
        int spawned =
            posix_spawn(&pid_, sshd_program, &actions, nullptr, argv.data(), no_environment);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            pid_ = -1;
            unavailable = "sshd could not be started";
            return;
        }
        if (!wait_until(
                [&] { return listens(port_) || waitpid(pid_, nullptr, WNOHANG) == pid_; }) ||
            !listens(port_)) {
            unavailable = "sshd did not listen: " + read_file(log);
            return;
        }
        RunResult login = run_program(ssh_command(false, "true"), {}, {});
        if (login.status != 0) unavailable = "ssh cannot log in as root here: " + login.err;
    }
    ~LoopbackSshd() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

    // ssh to root@127.0.0.1 running `remote`, with a terminal forced (-tt) when `terminal`.
    std::vector<std::string> ssh_command(bool terminal, const std::string& remote) const {
        std::vector<std::string> argv = {"/usr/bin/ssh"};
        if (terminal) argv.push_back("-tt");
        for (std::string option :
             {"UserKnownHostsFile=" + (dir_ / "known_hosts"),
              std::string("StrictHostKeyChecking=yes"), std::string("IdentitiesOnly=yes"),
              std::string("BatchMode=yes")}) {
            argv.push_back("-o");
            argv.push_back(option);
        }
        for (std::string word : {std::string("-i"), dir_ / "client_key", std::string("-p"),
                                 std::to_string(port_), std::string("root@127.0.0.1"), remote})
            argv.push_back(word);
        return argv;
    }

    std::string unavailable;

private:
    static constexpr const char* sshd_program = "/usr/sbin/sshd";
    TempDir dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// A settled program directory whose service, the stand-in itself, answers on `port` and writes a
// line every 100 ms, ending at the first write that fails, as a service whose print panics does.
struct SettledWritingService {
    SettledWritingService() { write_file(program.path("deploy-config.yml"), settled); }
    ProgramDir program;
    std::string executable = place_standin(program, run_version, "write-every 100\n");
    EndServices ended{executable};
    std::uint16_t port = unused_port();
    std::string output_file() const { return canonical_path(program.dir()) + "/kestrix-web.out"; }
    // The one process of the service, once it runs; -1 when none does.
    pid_t pid() const {
        std::vector<pid_t> pids;
        wait_until([&] { return (pids = processes_running(executable)).size() == 1; });
        return pids.size() == 1 ? pids.front() : -1;
    }
};

std::string descriptor_target(pid_t pid, int fd) {
    std::error_code error;
    return std::filesystem::read_symlink(
               "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error)
        .string();
}

std::size_t line_count(const std::string& path) {
    std::string text = path_exists(path) ? read_file(path) : "";
    return std::count(text.begin(), text.end(), '\n');
}

// Runs the installer non-interactively through `wrap`, which gives the command line that leads a
// pseudo-terminal's session: when that leader ends, the kernel hangs up the terminal's foreground
// group, which the installer's is, and the terminal is gone. The service, in a session of its own,
// still answers, and still writes: its standard streams are no terminal but /dev/null and the
// program directory's kestrix-web.out.
void expect_service_outlives_the_session_leader(
    const std::function<std::vector<std::string>(
        const ProgramDir&, const std::vector<std::string>& installer)>& wrap) {
    SettledWritingService service;
    PtyOptions options;
    options.cwd = service.program.work();
    PtySession terminal(
        wrap(service.program, service.program.command({"--port", std::to_string(service.port)})),
        service.program.environment(), options);
    EXPECT_EQ(terminal.wait_exit(), 0) << terminal.output();
    terminal.hang_up();
    pid_t pid = service.pid();
    ASSERT_GT(pid, 0) << terminal.output();
    EXPECT_TRUE(contains(terminal.output(), "INFO] 启动成功")) << terminal.output();
    EXPECT_TRUE(contains(terminal.output(), "INFO] 服务输出写入: " + service.output_file()))
        << terminal.output();
    EXPECT_TRUE(contains(loopback_http_get(service.port), "kestrix-web")) << terminal.output();
    EXPECT_EQ(job_place(pid).session, pid);

    std::size_t lines = line_count(service.output_file());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(processes_running(service.executable), std::vector<pid_t>{pid});
    EXPECT_EQ(descriptor_target(pid, 0), "/dev/null");
    EXPECT_EQ(descriptor_target(pid, 1), service.output_file());
    EXPECT_EQ(descriptor_target(pid, 2), service.output_file());
    EXPECT_GT(line_count(service.output_file()), lines + 5);  // written on, every 100 ms
    EXPECT_TRUE(contains(read_file(service.output_file()), "kestrix-web: listening on port "));
}

TEST(ServiceLaunch, TheServiceOutlivesTheLeaderOfTheTerminalsSession) {
    using Wrap = std::vector<std::string> (*)(const ProgramDir&, const std::vector<std::string>&);
    const std::pair<const char*, Wrap> ways[] = {
        {"the installer as the terminal's session leader",
         [](const ProgramDir&, const std::vector<std::string>& installer) { return installer; }},
        {"sh -c 'installer; true' as the session leader",
         [](const ProgramDir&, const std::vector<std::string>& installer) {
             return std::vector<std::string>{"/bin/sh", "-c", command_line(installer) + "; true"};
         }},
        {"script -qc installer",
         [](const ProgramDir&, const std::vector<std::string>& installer) {
             return std::vector<std::string>{"/usr/bin/script", "-qc", command_line(installer),
                                             "/dev/null"};
         }},
    };
    for (auto [title, wrap] : ways) {
        SCOPED_TRACE(title);
        expect_service_outlives_the_session_leader(wrap);
    }
}

// ssh -t host kestrix-deploy: the login's shell leads the session on the terminal sshd made.
TEST(ServiceLaunch, TheServiceOutlivesAnSshLoginWithATerminal) {
    LoopbackSshd sshd;
    if (!sshd.unavailable.empty()) GTEST_SKIP() << sshd.unavailable;
    expect_service_outlives_the_session_leader(
        [&](const ProgramDir& program, const std::vector<std::string>& installer) {
            return sshd.ssh_command(true, "cd " + shell_quoted(program.work()) + " && " +
                                              script_running(program.environment(), installer));
        });
}

// A terminal for some of the standard descriptors: only those are replaced. Here the output is a
// file already (kept), the input and the error are the terminal (/dev/null, kestrix-web.out).
TEST(ServiceLaunch, OnlyTheDescriptorsThatAreATerminalAreReplaced) {
    SettledWritingService service;
    std::string run_out = service.program.work() + "/run.out";
    PtyOptions options;
    options.cwd = service.program.work();
    PtySession terminal(
        {"/bin/sh", "-c",
         command_line(service.program.command({"--port", std::to_string(service.port)})) +
             " >>run.out"},
        service.program.environment(), options);
    EXPECT_EQ(terminal.wait_exit(), 0) << terminal.output();
    pid_t pid = service.pid();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(descriptor_target(pid, 0), "/dev/null");
    EXPECT_EQ(descriptor_target(pid, 1), canonical_path(run_out));
    EXPECT_EQ(descriptor_target(pid, 2), service.output_file());
    EXPECT_TRUE(wait_until([&] { return contains(read_file(run_out), "kestrix-web: line 2\n"); }));
}

// Without a terminal nothing is replaced: the service writes where the installer's output goes.
TEST(ServiceLaunch, WithoutATerminalTheServiceWritesWhereTheInstallersOutputGoes) {
    SettledWritingService service;
    std::string run_out = service.program.work() + "/run.out";
    RunOptions options;
    options.shell_setup = "exec >>" + shell_quoted(run_out) + " 2>&1";
    RunResult run = service.program.run({"--port", std::to_string(service.port)}, options);
    ASSERT_EQ(run.status, 0);
    pid_t pid = service.pid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(wait_until([&] { return contains(read_file(run_out), "kestrix-web: line 2\n"); }));
    EXPECT_EQ(descriptor_target(pid, 1), canonical_path(run_out));
    EXPECT_FALSE(path_exists(service.program.path("kestrix-web.out")));
    EXPECT_FALSE(contains(read_file(run_out), "服务输出写入")) << read_file(run_out);
}

std::set<std::string> open_descriptors(pid_t pid) {
    std::set<std::string> fds;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        fds.insert(entry.path().filename());
    return fds;
}

TEST(ServiceLaunch, ServiceOutlivesTheInstallerWithOnlyTheStandardDescriptors) {
    ProgramDir program;
    TempDir scratch;
    write_file(program.path("deploy-config.yml"), settled);
    std::string marker = scratch / "pid";
    place_service(program, write_marker(marker, "echo $$") + "exec sleep 60\n");

    // A descriptor the installer is handed by whoever starts it is not passed on either.
    int handed_down = open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    ASSERT_GE(handed_down, 3);
    RunResult run = program.run({});
    close(handed_down);
    ASSERT_EQ(run.status, 0) << run.err;

    std::string pid_text = wait_for_marker(marker);
    ASSERT_FALSE(pid_text.empty());
    pid_t pid = std::stoi(pid_text);
    KillAtEnd service{pid};

    // Once the script has replaced itself with sleep, the descriptors are what it inherited.
    std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    for (int i = 0; i < 1000 && std::filesystem::read_symlink(exe).filename() != "sleep"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(std::filesystem::read_symlink(exe).filename(), "sleep");

    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat_line;
    std::getline(stat_file, stat_line);
    char state = stat_line.at(stat_line.rfind(')') + 2);
    EXPECT_NE(state, 'Z') << stat_line;  // running (or sleeping), not a leftover exit status
    // sleep opens and closes files of its own as it starts (the locale's); an inherited
    // descriptor would stay.
    const std::set<std::string> standard{"0", "1", "2"};
    wait_until([&] { return open_descriptors(pid) == standard; });
    EXPECT_EQ(open_descriptors(pid), standard);
}

// The descriptors this test process would pass on to a program it starts.
std::set<int> inheritable_here() {
    std::set<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename());
        int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) fds.insert(fd);
    }
    return fds;
}

TEST(ServiceLaunch, InstallerOpensNothingInheritable) {
    ProgramDir program;
    write_file(program.path("deploy-config.yml"), settled);
    place_service(program, "exit 0\n");
    std::set<int> handed_down = inheritable_here();
    PtyOptions options;
    options.cwd = program.work();
    PtySession session({program.binary(), "--interactive"}, program.environment(), options);
    ASSERT_TRUE(answer_port(session, std::to_string(unused_port()))) << session.output();
    ASSERT_TRUE(answer_auto_launch(session, key_enter)) << session.output();
    session.send(key_enter);
    ASSERT_TRUE(session.wait_for(closing_prompt)) << session.output();

    // The log file is still open at the closing prompt; it, and whatever else the installer
    // opened itself, must be close-on-exec.
    std::string proc = "/proc/" + std::to_string(session.pid());
    bool saw_log_file = false;
    for (const auto& entry : std::filesystem::directory_iterator(proc + "/fdinfo")) {
        int fd = std::stoi(entry.path().filename());
        if (fd <= 2 || handed_down.count(fd)) continue;
        std::string target = std::filesystem::read_symlink(proc + "/fd/" + std::to_string(fd));
        saw_log_file = saw_log_file || target == canonical_path(program.path("deploy.log"));
        std::istringstream info(read_file(entry.path()));
        std::string key;
        unsigned long flags = 0;
        while (info >> key)
            if (key == "flags:") info >> std::oct >> flags;
        EXPECT_NE(flags & O_CLOEXEC, 0u) << "descriptor " << fd << " -> " << target;
    }
    EXPECT_TRUE(saw_log_file);

    // The run has let go of the program directory before it waits: another run goes on at once.
    RunResult meanwhile = program.run({});
    EXPECT_EQ(meanwhile.status, 0) << meanwhile.err;
    EXPECT_FALSE(contains(meanwhile.err, "another deployment is running")) << meanwhile.err;

    session.send("\r");
    EXPECT_EQ(session.wait_exit(), 0);
}

}  // namespace
