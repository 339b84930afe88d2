// The release tools of the test support (kestrix-mirror, kestrix-release-zip and the stand-in
// service), run as the demo and the benchmark run them.
#include "file_facts.h"
#include "held_port.h"
#include "program_dir.h"
#include "release_site.h"
#include "service_script.h"
#include "settings/config.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace {

// Ends a started program, whatever way the test leaves.
struct StartedProcess {
    pid_t pid;
    ~StartedProcess() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// kestrix-mirror serving `root` (which receives certs/ and the port file) until stop().
class Mirror {
public:
    Mirror(const TempDir& root, const std::string& versions) : root_(root) {
        std::filesystem::create_directory(root / "certs");
        process_.pid = fork();
        if (process_.pid == 0) {
            freopen("/dev/null", "w", stdout);  // it prints its port; the port file is read instead
            std::string port_file = root / "port";
            execl(KESTRIX_MIRROR_BINARY, "kestrix-mirror", "--root", root.path().c_str(), "--owner",
                  "someone", "--versions", versions.c_str(), "--cert-dir", (root / "certs").c_str(),
                  "--port-file", port_file.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 500 && !path_exists(root / "port"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    bool started() const { return process_.pid > 0 && path_exists(root_ / "port"); }
    std::string base_url() const {
        return "https://127.0.0.1:" + std::to_string(std::stoi(read_file(root_ / "port")));
    }
    void point(ProgramDir& program) const {
        program.env = served_from(base_url(), "someone", root_ / "certs/ca.pem");
    }
    // Sends SIGTERM and returns the exit status, -1 when it did not exit by itself.
    int stop() {
        kill(process_.pid, SIGTERM);
        int status = 0;
        waitpid(process_.pid, &status, 0);
        process_.pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    const TempDir& root_;
    StartedProcess process_{-1};
};

TEST(ReleaseMirror, ServesTheLookupAndTheArchives) {
    TempDir root;
    std::filesystem::create_directories(root / "cli/v2.0.1");
    std::string archive(100000, 'z');
    archive.replace(0, 14, "archive 2.0.1\n");
    write_file(root.path() + mirror_archive_path("2.0.1"), archive);
    Mirror mirror(root, "2.0.1,2.0.0");
    ASSERT_TRUE(mirror.started());

    ProgramDir program;
    write_file(program.path("deploy-config.yml"), settled_settings());
    mirror.point(program);
    RunResult run = program.run({});
    EXPECT_NE(run.out.find("INFO] 最新版本: 2.0.1\n"), std::string::npos) << run.out << run.err;
    EXPECT_EQ(read_file(program.path("2.0.1/") + release_archive_name), archive);
    EXPECT_EQ(mirror.stop(), 0);
}

// The demo's deployment: the stand-in service packed by kestrix-release-zip, served by the
// mirror, installed and started by the installer, and answering on its port.
TEST(ReleaseMirror, DeploysThePackedStandInServiceWhichAnswers) {
    TempDir root;
    write_file(root / "notes.txt", "read me\n");
    RunResult packed =
        run_program({KESTRIX_RELEASE_ZIP_BINARY, "--release", "1.2.0", root.path(),
                     std::string("kestrix-web=") + KESTRIX_STANDIN_BINARY, root / "notes.txt"},
                    {}, {});
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_EQ(packed.out, root.path() + mirror_archive_path("1.2.0") + "\n");
    Mirror mirror(root, "1.2.0");
    ASSERT_TRUE(mirror.started());

    ProgramDir program;
    write_file(program.path("deploy-config.yml"), settled_settings());
    mirror.point(program);
    std::uint16_t port = unused_port();
    RunResult run = program.run({"--port", std::to_string(port)});
    std::string service = std::filesystem::canonical(program.dir()).string() + "/1.2.0/kestrix-web";
    std::vector<pid_t> services = processes_running(service);
    struct StopServices {  // the installer leaves the service running; the test ends it
        const std::vector<pid_t>& pids;
        ~StopServices() {
            for (pid_t pid : pids) kill(pid, SIGTERM);
        }
    } stop_services{services};
    ASSERT_EQ(run.status, 0) << run.out << run.err;

    EXPECT_EQ(mode_of(service), 0755);
    EXPECT_EQ(read_file(service), read_file(KESTRIX_STANDIN_BINARY));
    EXPECT_EQ(read_file(program.path("1.2.0/notes.txt")), "read me\n");
    ASSERT_EQ(services.size(), 1u);
    std::string answer = loopback_http_get(port);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_NE(answer.find("on port " + std::to_string(port)), std::string::npos) << answer;
    EXPECT_EQ(mirror.stop(), 0);
}

}  // namespace
