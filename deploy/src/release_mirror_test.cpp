// The release mirror of the test tools (kestrix-mirror), run as the demo and the benchmark run it.
#include "program_dir.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace {

constexpr const char* settled = "port: 9527\nis_auto_launch: false\ninteractive: false\n";

// Ends a started program, whatever way the test leaves.
struct StartedProcess {
    // Zero or less means nothing to end. The test stores -1 once it has reaped the child itself,
    // as the id may by then belong to another process.
    pid_t pid;
    ~StartedProcess() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

TEST(ReleaseMirror, ServesTheLookupAndTheArchives) {
    TempDir root;
    std::filesystem::create_directories(root / "cli/v2.0.1");
    std::string archive(100000, 'z');
    // The new text is 14 characters long like the part it replaces, so the archive stays at 100000
    // bytes.
    archive.replace(0, 14, "archive 2.0.1\n");
    write_file(root / "cli/v2.0.1/kestrix-web-x86_64-unknown-linux-musl.zip", archive);
    std::filesystem::create_directory(root / "certs");

    pid_t mirror = fork();
    ASSERT_GE(mirror, 0);
    if (mirror == 0) {
        freopen("/dev/null", "w", stdout);  // it prints its port; the port file is read instead
        std::string port_file = root / "port";
        execl(KESTRIX_MIRROR_BINARY, "kestrix-mirror", "--root", root.path().c_str(), "--owner",
              "someone", "--versions", "2.0.1,2.0.0", "--cert-dir", (root / "certs").c_str(),
              "--port-file", port_file.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails; _exit leaves without running the exit handlers or
        // flushing the buffers copied from the test process.
        _exit(127);
    }
    StartedProcess guard{mirror};
    // Waits for up to 500 pauses of 10 ms, about five seconds; a mirror that failed to start is
    // then caught by the assertion.
    for (int i = 0; i < 500 && !path_exists(root / "port"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(path_exists(root / "port"));
    std::string base = "https://127.0.0.1:" + std::to_string(std::stoi(read_file(root / "port")));

    ProgramDir program;
    write_file(program.path("deploy-config.yml"), settled);
    // The test writes no ca.pem itself: it only creates the certs directory and passes it to the
    // mirror as --cert-dir.
    program.env = {
        {"KESTRIX_LOOKUP_BASE_URL", base},       {"KESTRIX_DOWNLOAD_BASE_URL", base},
        {"KESTRIX_REPOSITORY_OWNER", "someone"}, {"SSL_CERT_FILE", root / "certs/ca.pem"},
        {"https_proxy", std::nullopt},           {"HTTPS_PROXY", std::nullopt}};
    RunResult run = program.run({});
    EXPECT_NE(run.out.find("INFO] 最新版本: 2.0.1\n"), std::string::npos) << run.out << run.err;
    EXPECT_EQ(read_file(program.path("2.0.1/kestrix-web-x86_64-unknown-linux-musl.zip")), archive);

    // The mirror must end by itself on SIGTERM with status 0; an end by the signal would make
    // WIFEXITED false.
    kill(mirror, SIGTERM);
    int status = 0;
    waitpid(mirror, &status, 0);
    guard.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
