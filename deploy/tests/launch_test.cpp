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
#include "zip_builder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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
        write_zip(scratch / "release.zip", {zip_file("README", "no service here\n")});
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
    struct KillAtEnd {
        pid_t pid;
        ~KillAtEnd() { kill(pid, SIGKILL); }
    } service{pid};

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
    EXPECT_EQ(open_descriptors(pid), (std::set<std::string>{"0", "1", "2"}));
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
