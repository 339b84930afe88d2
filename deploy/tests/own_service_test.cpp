// A run whose port is held: by nothing, by this directory's own service (kept when it runs the
// newest release, replaced when it runs another), or by anything else, which stops the run before
// anything is downloaded. The services are the stand-in itself, placed as a release's kestrix-web,
// so that their processes run the release's file as a downloaded service does.
#include "dialogue_driver.h"
#include "file_facts.h"
#include "held_port.h"
#include "program_dir.h"
#include "pty_session.h"
#include "release_site.h"
#include "service_script.h"
#include "zip_builder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>

namespace {

namespace fs = std::filesystem;

// A program directory settled on a port of its own, with the services its runs leave ended at
// the end of the test.
struct Scene {
    Scene() { write_file(program.path("deploy-config.yml"), settled_settings(false, port)); }

    std::string executable(const std::string& version) const {
        return program.path(version + "/kestrix-web");
    }
    std::string output() const { return scratch / "run.out"; }

    // A run with `site`'s version the newest, its output appended to run.out, where the services
    // it starts write too (pipes to the test would close under them); RunResult::out is what
    // this run appended. `through_link`: started as LINK/kestrix-deploy, LINK a symbolic link to
    // the program directory.
    RunResult deploy(const ReleaseSite& site, const std::vector<std::string>& args = {},
                     bool through_link = false) {
        site.point(program);
        std::size_t mark = path_exists(output()) ? read_file(output()).size() : 0;
        RunOptions options;
        if (through_link) {
            fs::create_directory_symlink(program.dir(), scratch / "link");
            options.program = scratch / "link/kestrix-deploy";
        }
        options.shell_setup = "exec >>" + shell_quoted(output()) + " 2>&1";
        RunResult run = program.run(args, options);
        run.out = read_file(output()).substr(mark);
        return run;
    }

    // A release of the stand-in, started by a run of the installer as the service that holds the
    // port: its process id.
    pid_t start_release(const std::string& version, const std::string& conf = "") {
        place_standin(program, version, conf);
        ReleaseSite site(version);
        RunResult run = deploy(site);
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_TRUE(contains(loopback_http_get(port), executable(version))) << run.out;
        std::vector<pid_t> pids = processes_running(executable(version));
        EXPECT_EQ(pids.size(), 1u);
        return pids.empty() ? -1 : pids.front();
    }

    ProgramDir program;
    TempDir scratch;
    std::uint16_t port = unused_port();
    EndServices old_release{executable("1.1.0")}, new_release{executable("1.2.0")};
};

// 1.2.0, the newest, served as an archive of the stand-in.
void serve_standin_release(ReleaseSite& site, const Scene& scene) {
    std::string zip = scene.scratch / "release.zip";
    write_zip(zip, {zip_file_entry("kestrix-web", read_file(KESTRIX_STANDIN_BINARY), 0100755)});
    site.serve_archive(file_response(zip));
}

TEST(PortAtTheRun, FreeKeptReplacedOrRefusedAsItsHolderSays) {
    enum class Holder {
        nothing,
        same_release,
        same_release_through_link,
        older_release,
        older_release_replaced,
        foreign_listener,
        another_directorys_service,
        udp_only,
        port_0
    };
    const std::pair<const char*, Holder> cases[] = {
        {"free", Holder::nothing},
        {"this directory's service, of the newest release", Holder::same_release},
        {"the same, the installer started through a symbolic link to its directory",
         Holder::same_release_through_link},
        {"this directory's service, of an older release", Holder::older_release},
        {"the same, its executable replaced since it started (\" (deleted)\")",
         Holder::older_release_replaced},
        {"a foreign TCP listener", Holder::foreign_listener},
        {"the service of another program directory", Holder::another_directorys_service},
        {"a UDP socket alone", Holder::udp_only},
        {"port 0", Holder::port_0},
    };
    for (auto [title, holder] : cases) {
        SCOPED_TRACE(title);
        Scene scene;
        pid_t old = -1;
        std::unique_ptr<HeldPort> held;
        bool same = holder == Holder::same_release || holder == Holder::same_release_through_link;
        if (same) old = scene.start_release("1.2.0");
        bool older = holder == Holder::older_release || holder == Holder::older_release_replaced;
        if (older) old = scene.start_release("1.1.0");
        if (holder == Holder::older_release_replaced) {
            std::string replacement = scene.executable("1.1.0") + ".new";
            fs::copy_file(scene.executable("1.1.0"), replacement);
            fs::rename(replacement, scene.executable("1.1.0"));
        }
        Scene other;  // another program directory
        if (holder == Holder::another_directorys_service) {
            other.port = scene.port;
            write_file(other.program.path("deploy-config.yml"),
                       settled_settings(false, scene.port));
            other.start_release("1.2.0");
        }
        if (holder == Holder::foreign_listener || holder == Holder::udp_only) {
            auto kind =
                holder == Holder::udp_only ? HeldPort::Kind::udp : HeldPort::Kind::tcp_listener;
            held = std::make_unique<HeldPort>(kind, "127.0.0.1", scene.port);
            ASSERT_TRUE(held->held());
        }
        ReleaseSite site("1.2.0");
        serve_standin_release(site, scene);
        std::vector<std::string> args;
        if (holder == Holder::port_0) args = {"--port", "0"};

        RunResult run = scene.deploy(site, args, holder == Holder::same_release_through_link);
        std::vector<pid_t> serving = processes_running(scene.executable("1.2.0"));
        if (holder == Holder::foreign_listener || holder == Holder::another_directorys_service) {
            EXPECT_EQ(run.status, 101);
            EXPECT_TRUE(contains(run.out, "kestrix-deploy: 端口: " + std::to_string(scene.port) +
                                              " 已被占用, 请更换其他端口: held by process "))
                << run.out;
            if (holder == Holder::another_directorys_service) {
                EXPECT_TRUE(
                    contains(run.out, " (" + canonical_path(other.executable("1.2.0")) + ")\n"))
                    << run.out;
            }
            EXPECT_TRUE(site.requests().empty());  // neither the lookup nor the archive
            EXPECT_FALSE(fs::exists(scene.program.path("1.2.0")));
            continue;
        }
        ASSERT_EQ(run.status, 0) << run.out;
        if (same) {
            EXPECT_TRUE(contains(run.out, "INFO] kestrix-web 1.2.0 已在运行 (进程 " +
                                              std::to_string(old) + "), 无需重新启动\n"))
                << run.out;
            EXPECT_FALSE(contains(run.out, "文件全路径")) << run.out;
            EXPECT_FALSE(contains(run.out, "启动成功")) << run.out;
            EXPECT_EQ(serving, std::vector<pid_t>{old});
        } else {
            EXPECT_TRUE(contains(run.out, "INFO] 启动成功\n")) << run.out;
            EXPECT_TRUE(wait_until([&] {
                serving = processes_running(scene.executable("1.2.0"));
                return serving.size() == 1;
            }));
        }
        if (older) {
            std::string stopped =
                "INFO] 已停止运行中的 kestrix-web 1.1.0 (进程 " + std::to_string(old) + ")\n";
            EXPECT_TRUE(contains(run.out, stopped)) << run.out;
            // Only once the new release is in place.
            EXPECT_LT(run.out.find("INFO] 文件解压完毕"), run.out.find(stopped)) << run.out;
            EXPECT_TRUE(processes_running(scene.executable("1.1.0")).empty());
        }
        if (holder != Holder::port_0) {
            // The outage ends within two seconds of the run: the new service has the port.
            EXPECT_TRUE(
                contains(loopback_http_get(scene.port, 80), scene.executable("1.2.0") + " on port"))
                << run.out;
        }
    }
}

// A --port that another program holds stops the run and is not stored: the next plain run goes
// on with the stored port, where this directory's service already runs, and starts no second one.
TEST(PortAtTheRun, ARefusedPortOptionIsNotStored) {
    Scene scene;
    pid_t old = scene.start_release("1.2.0");
    const std::string stored = read_file(scene.program.path("deploy-config.yml"));
    HeldPort held(HeldPort::Kind::tcp_listener, "127.0.0.1", unused_port());
    ASSERT_TRUE(held.held());
    ReleaseSite site("1.2.0");
    serve_standin_release(site, scene);

    RunResult refused = scene.deploy(site, {"--port", std::to_string(held.port())});
    EXPECT_EQ(refused.status, 101) << refused.out;
    EXPECT_EQ(read_file(scene.program.path("deploy-config.yml")), stored);
    RunResult plain = scene.deploy(site);
    EXPECT_EQ(plain.status, 0) << plain.out;
    EXPECT_TRUE(contains(plain.out, "已在运行 (进程 " + std::to_string(old) + ")")) << plain.out;
    EXPECT_EQ(processes_running(scene.executable("1.2.0")), std::vector<pid_t>{old});
}

TEST(PortAtTheRun, AServiceThatIgnoresSigtermIsKilledAfterTheBound) {
    Scene scene;
    pid_t old = scene.start_release("1.1.0", "ignore-sigterm\n");
    ReleaseSite site("1.2.0");
    serve_standin_release(site, scene);
    auto started = std::chrono::steady_clock::now();
    RunResult run = scene.deploy(site);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_GE(took, std::chrono::milliseconds(9500));  // SIGTERM was given its ten seconds
    EXPECT_TRUE(contains(
        run.out, "INFO] 已停止运行中的 kestrix-web 1.1.0 (进程 " + std::to_string(old) + ")\n"))
        << run.out;
    EXPECT_TRUE(processes_running(scene.executable("1.1.0")).empty());
    EXPECT_TRUE(contains(loopback_http_get(scene.port), scene.executable("1.2.0")));
}

TEST(PortAtTheRun, AFailedDownloadDuringAnUpgradeLeavesTheOldServiceAnswering) {
    Scene scene;
    pid_t old = scene.start_release("1.1.0");
    ReleaseSite site("1.2.0");  // its archive answers 404: the page is no archive
    RunResult run = scene.deploy(site);
    EXPECT_EQ(run.status, 101) << run.out;
    EXPECT_TRUE(contains(run.out, "kestrix-deploy: Failed to read the archive")) << run.out;
    EXPECT_EQ(site.archive_requests(), 1u);
    EXPECT_EQ(processes_running(scene.executable("1.1.0")), std::vector<pid_t>{old});
    EXPECT_TRUE(contains(loopback_http_get(scene.port, 1), scene.executable("1.1.0")));
}

TEST(PortAtTheRun, TheDialogueTakesThePortOfThisDirectorysServiceAndSaysSo) {
    Scene scene;
    pid_t old = scene.start_release("1.2.0");
    ReleaseSite site("1.2.0");
    site.point(scene.program);
    // A foreign listener's port is still refused.
    HeldPort foreign(HeldPort::Kind::tcp_listener, "127.0.0.1");
    ASSERT_TRUE(foreign.held());
    PtyOptions options;
    options.cwd = scene.program.work();
    PtySession session(scene.program.command({"--interactive"}), scene.program.environment(),
                       options);
    ASSERT_TRUE(session.wait_for(port_question)) << session.output();
    session.send(std::to_string(foreign.port()) + key_enter);
    ASSERT_TRUE(
        session.wait_for("端口: " + std::to_string(foreign.port()) + " 已被占用, 请更换其他端口"))
        << session.output();
    session.send(key_ctrl_u);
    ASSERT_TRUE(answer_port(session, std::to_string(scene.port))) << session.output();
    EXPECT_TRUE(contains(session.output(), "端口 " + std::to_string(scene.port) +
                                               " 正由本目录运行中的服务 kestrix-web 1.2.0 (进程 " +
                                               std::to_string(old) + ") 使用"))
        << session.output();
    ASSERT_TRUE(answer_auto_launch(session, key_enter)) << session.output();
    session.send(key_enter);
    ASSERT_TRUE(session.wait_for(closing_prompt)) << session.output();
    EXPECT_TRUE(
        contains(session.output(), "kestrix-web 1.2.0 已在运行 (进程 " + std::to_string(old) + ")"))
        << session.output();
    session.send(key_enter);
    EXPECT_EQ(session.wait_exit(), 0) << session.output();
    EXPECT_EQ(processes_running(scene.executable("1.2.0")), std::vector<pid_t>{old});
}

}  // namespace
