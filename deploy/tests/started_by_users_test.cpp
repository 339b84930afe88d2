// The installer started the ways people start it beyond a terminal of its own: its output piped
// into a reader that stops early, and two runs in one program directory at once.
#include "service_script.h"
#include "settled_release.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

namespace {

using StartedByUsers = SettledRelease;

std::vector<ZipEntry> marker_release(const std::string& marker) {
    return {zip_file_entry("assets/index.html", std::string(200 * 1024, 'x')),
            zip_file_entry("kestrix-web", marker_service_script(marker), 0100755)};
}

TEST_F(StartedByUsers, AClosedOutputIsReportedAndTheRunCompletes) {
    // The service records which signals it ignores and blocks: none, as when a shell starts it,
    // although the installer itself ignores SIGPIPE. grep takes the service's own process (exec),
    // so what it reads is what the installer started it with.
    std::string service =
        "#!/bin/sh\nexec grep -E '^Sig(Ign|Blk):' /proc/self/status >'" + marker() + "'\n";
    site.serve_archive(file_response(release_zip(
        "release.zip", {zip_file_entry("assets/index.html", std::string(200 * 1024, 'x')),
                        zip_file_entry("kestrix-web", service, 0100755)})));
    // The run's output goes into a pipe whose reader takes one byte, or none, and ends.
    for (const char* reader : {"head -c 1 >/dev/null", "true"}) {
        SCOPED_TRACE(reader);
        std::filesystem::remove_all(release_dir());
        std::filesystem::remove(marker());
        std::filesystem::remove(program.path("deploy.log"));
        std::vector<std::string> argv = {
            "/bin/bash", "-c", std::string("\"$0\" | ") + reader + "; exit ${PIPESTATUS[0]}"};
        for (const auto& word : program.command({})) argv.push_back(word);
        RunOptions options;
        options.cwd = program.work();
        RunResult run = run_program(argv, program.environment(), options);

        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(contains(run.err, "kestrix-deploy: logging failed: ")) << run.err;
        std::string log = read_file(program.path("deploy.log"));
        EXPECT_TRUE(contains(log, "INFO] 文件解压完毕\n")) << log;
        EXPECT_TRUE(contains(log, "INFO] 启动成功\n")) << log;
        std::string signals;
        ASSERT_TRUE(wait_until([&] {
            signals = path_exists(marker()) ? read_file(marker()) : "";
            return contains(signals, "SigIgn:");
        }));
        unsigned long long blocked = 1, ignored = 1;
        ASSERT_EQ(std::sscanf(signals.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2)
            << signals;
        EXPECT_EQ(blocked, 0u);
        // Signals 1 to 31; glibc leaves its own two above them ignored in any program it spawns.
        EXPECT_EQ(ignored & 0x7FFFFFFFu, 0u) << signals;
    }
}

// Runs the installer on another thread.
struct BackgroundRun {
    BackgroundRun(const ProgramDir& program, std::vector<std::string> args,
                  const RunOptions& options = {})
        : thread([this, &program, args, options] { result = program.run(args, options); }) {}
    RunResult wait() {
        thread.join();
        return result;
    }
    RunResult result;
    std::thread thread;
};

constexpr const char* waiting = "another deployment is running in ";

TEST_F(StartedByUsers, RunsInOneDirectoryTakeTurnsAndDownloadOnce) {
    std::string zip = release_zip("release.zip", marker_release(marker()));
    // The archive comes only once a run has said it waits for the other, so the runs overlap
    // however late the second starts (or, should it never wait, after ten seconds).
    std::atomic<bool> one_waits = false;
    RunOptions watched;
    watched.on_err = [&one_waits](const std::string& err) {
        if (contains(err, waiting)) one_waits = true;
    };
    site.server().set_handler([this, zip, &one_waits](const HttpRequest& request) {
        if (request.target != site.archive_path())
            return request.target == site.lookup_path()
                       ? text_response(200, R"({"versions":["1.2.0"]})")
                       : text_response(404, "");
        wait_until([&one_waits] { return one_waits.load(); });
        return file_response(zip);
    });

    // Started together: one takes the directory, the other waits and then finds the release.
    {
        BackgroundRun first(program, {}, watched);
        BackgroundRun second(program, {}, watched);
        RunResult a = first.wait(), b = second.wait();
        ASSERT_EQ(a.status, 0) << a.err;
        ASSERT_EQ(b.status, 0) << b.err;
        EXPECT_EQ(site.archive_requests(), 1u);
        EXPECT_NE(contains(a.err, waiting), contains(b.err, waiting)) << a.err << b.err;
        const RunResult& later = contains(a.err, waiting) ? a : b;
        EXPECT_TRUE(contains(later.out, "INFO] 文件已存在, 跳过下载\n")) << later.out;
    }

    // Staggered: the second starts while the first downloads, and its options are the last word.
    std::filesystem::remove_all(release_dir());
    one_waits = false;
    BackgroundRun first(program, {"--port", "7001"}, watched);
    ASSERT_TRUE(wait_until([&] { return site.archive_requests() == 2; }));
    BackgroundRun second(program, {"--port", "7002"}, watched);
    RunResult a = first.wait(), b = second.wait();
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_FALSE(contains(a.err, waiting)) << a.err;
    EXPECT_TRUE(contains(b.err, "kestrix-deploy: another deployment is running in " +
                                    program.dir() + ", waiting for it\n"))
        << b.err;
    EXPECT_TRUE(contains(b.out, "INFO] 文件已存在, 跳过下载\n")) << b.out;
    EXPECT_EQ(site.archive_requests(), 2u);
    EXPECT_EQ(program.settings(), settled_settings(false, 7002));
    // The archive was never cut short by the other run.
    EXPECT_EQ(read_file(archive()), read_file(zip));
}

TEST_F(StartedByUsers, TheLockEndsWithTheRunNotWithTheService) {
    // A service that runs on after the installer has ended, and says which process it is.
    std::string pid_file = scratch / "service.pid";
    std::string service = "#!/bin/sh\necho $$ >'" + pid_file + ".tmp'\nmv '" + pid_file +
                          ".tmp' '" + pid_file + "'\nexec sleep 30\n";
    site.serve_archive(file_response(
        release_zip("release.zip", {zip_file_entry("kestrix-web", service, 0100755)})));
    RunResult first = program.run({});
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_TRUE(wait_until([&] { return path_exists(pid_file); }));
    pid_t service_pid = std::stoi(read_file(pid_file));

    // The service holds none of the installer's descriptors: the next run does not wait.
    RunResult second = program.run({});
    kill(service_pid, SIGKILL);
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_FALSE(contains(second.err, waiting)) << second.err;
}

}  // namespace
