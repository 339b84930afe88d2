// How a failure of each step of the deployment ends the run: one row a failure, with the exit
// status (1 for an error report, 101 for a fatal stop, 2 for a rejected command line) and the
// start of what the run writes to standard error. What each failure leaves behind is the
// business of the tests of its step; here it is only the way the run ends.
#include "case_name.h"
#include "dialogue_driver.h"
#include "held_port.h"
#include "program_dir.h"
#include "pty_session.h"
#include "release_site.h"
#include "service_script.h"
#include "settled_release.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>

namespace {

namespace fs = std::filesystem;

// What a row provokes its failure in: the settled release fixture's parts.
struct Scene {
    ProgramDir& program;
    ReleaseSite& site;
    std::string release_dir;
    std::string archive;
};

struct StepFailure {
    const char* step;
    const char* failure;
    // Sets the failure up and runs the installer into it (or skips where this system cannot).
    void (*provoke)(Scene& scene, RunResult& run);
    int status;
    // The start of standard error, "{dir}" standing for the program directory and "{site}" for
    // the release site's address.
    std::string diagnostic;
};
void PrintTo(const StepFailure& c, std::ostream* out) {
    *out << c.step << ": " << c.failure;
}

void run_plainly(Scene& scene, RunResult& run) {
    run = scene.program.run({});
}

void serve_bytes(Scene& scene, const std::string& body) {
    scene.site.serve_archive(text_response(200, body, "application/zip"));
}

const StepFailure step_failures[] = {
    {"command line", "a port out of range",
     [](Scene& scene, RunResult& run) {
         run = scene.program.run({"--port", "65536"});
     },
     2, "error: "},
    {"program directory lock", "the program directory cannot be found",
     // Without /proc the installer finds itself by its start name, which leads nowhere from a
     // removed working directory, and the working directory is gone too.
     [](Scene& scene, RunResult& run) {
#if defined(__SANITIZE_ADDRESS__)
         GTEST_SKIP() << "AddressSanitizer does not work without /proc";
#endif
         if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
         const std::string work = scene.program.work();
         RunOptions options;
         options.cwd = work;
         run = run_program(
             {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
              "mount -t tmpfs none /proc && rmdir " + shell_quoted(work) + " && exec \"$0\"",
              "../program/kestrix-deploy"},
             scene.program.environment(), options);
         // The working directory is removed only once /proc is out of sight.
         if (fs::exists(work)) GTEST_SKIP() << "no mount namespace here: " << run.err;
     },
     101,
     "kestrix-deploy: 获取当前目录失败, 权限不足或当前目录不存在: No such file or directory\n"},
    {"settings", "a malformed address override",
     [](Scene& scene, RunResult& run) {
         scene.program.env["KESTRIX_DOWNLOAD_BASE_URL"] = "http://plain.example";
         run_plainly(scene, run);
     },
     101, "kestrix-deploy: KESTRIX_DOWNLOAD_BASE_URL must be "},
    {"settings", "a settings file that cannot be read as settings",
     [](Scene& scene, RunResult& run) {
         write_file(scene.program.path("deploy-config.yml"), "port: 1\nport: 2\n");
         run_plainly(scene, run);
     },
     101, "kestrix-deploy: Invalid settings file '{dir}/deploy-config.yml': "},
    {"settings", "the default port cannot be stored",
     [](Scene& scene, RunResult& run) {
         fs::remove(scene.program.path("deploy-config.yml"));
         fs::create_symlink("missing/deploy-config.yml", scene.program.path("deploy-config.yml"));
         run_plainly(scene, run);
     },
     101, "kestrix-deploy: Failed to save the settings file '{dir}/deploy-config.yml': "},
    {"dialogue", "no terminal to hold it on",
     [](Scene& scene, RunResult& run) {
         fs::remove(scene.program.path("deploy-config.yml"));
         run_plainly(scene, run);
     },
     101, "kestrix-deploy: 出现错误，请重试: no terminal: "},
    {"logging", "the log file cannot be opened",
     [](Scene& scene, RunResult& run) {
         fs::create_directories(scene.program.path("deploy.log/inside"));
         run_plainly(scene, run);
     },
     101, "kestrix-deploy: Failed to open the log file '{dir}/deploy.log': Is a directory\n"},
    {"port", "another program listens on it",
     [](Scene& scene, RunResult& run) {
         HeldPort held(HeldPort::Kind::tcp_listener, "127.0.0.1");
         run = scene.program.run({"--port", std::to_string(held.port())});
     },
     101, "kestrix-deploy: 端口: "},
    {"version lookup", "an error page for a listing",
     [](Scene& scene, RunResult& run) {
         scene.site.serve_lookup(text_response(500, "<html>Internal Server Error</html>"));
         run_plainly(scene, run);
     },
     1, "Error: Failed to read the version listing from '{site}"},
    {"release in place", "a service path that is not UTF-8",
     [](Scene& scene, RunResult& run) {
         ProgramDir odd("\xff\xfe");
         write_file(odd.path("deploy-config.yml"), settled_settings());
         scene.site.point(odd);
         run = odd.run({});
     },
     101, "kestrix-deploy: The path of the service executable is not valid UTF-8: "},
    {"download", "the release directory cannot be created",
     [](Scene& scene, RunResult& run) {
         write_file(scene.release_dir, "a file");
         run_plainly(scene, run);
     },
     101, "kestrix-deploy: Failed to create the directory '{dir}/1.2.0': "},
    {"download", "no answer from the download service",
     [](Scene& scene, RunResult& run) {
         scene.program.env["KESTRIX_DOWNLOAD_BASE_URL"] = "https://127.0.0.1:9";
         run_plainly(scene, run);
     },
     101, "kestrix-deploy: Failed to Download from 'https://127.0.0.1:9/cli/v1.2.0/"},
    {"download", "an archive without an announced length",
     [](Scene& scene, RunResult& run) {
         HttpResponse chunked = text_response(200, random_bytes(10000), "application/zip");
         chunked.framing = BodyFraming::chunked;
         scene.site.serve_archive(chunked);
         run_plainly(scene, run);
     },
     101, "kestrix-deploy: Failed to get content length from '{site}/cli/v1.2.0/"},
    {"download", "the archive file cannot be created",
     [](Scene& scene, RunResult& run) {
         fs::create_directories(scene.archive);
         serve_bytes(scene, random_bytes(10000));
         run_plainly(scene, run);
     },
     101, "kestrix-deploy: Failed to create file '{dir}/1.2.0/"},
    {"download", "the body cut short",
     [](Scene& scene, RunResult& run) {
         HttpResponse cut = text_response(200, random_bytes(10000), "application/zip");
         cut.announced_length = 20000;
         scene.site.serve_archive(cut);
         run_plainly(scene, run);
     },
     101, "kestrix-deploy: Error while downloading file"},
    {"download", "the archive cannot be written",
     [](Scene& scene, RunResult& run) {
         fs::create_directories(scene.release_dir);
         fs::create_symlink("/dev/full", scene.archive);
         serve_bytes(scene, random_bytes(10000));
         run_plainly(scene, run);
     },
     101, "kestrix-deploy: Error while writing to file: No space left on device\n"},
    {"extraction", "the downloaded archive cannot be opened",
     // Created under a umask that leaves it no permission bits, the archive can be written through
     // the descriptor that created it but not opened again, once the permission bits bind.
     [](Scene& scene, RunResult& run) {
         fs::create_directories(scene.release_dir);
         serve_bytes(scene, random_bytes(10000));
         std::vector<std::string> command{scene.program.binary()};
         if (geteuid() == 0)
             command.insert(command.begin(),
                            {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search"});
         RunOptions options;
         options.cwd = scene.program.work();
         options.shell_setup = "umask 0777";
         run = run_program(command, scene.program.environment(), options);
     },
     1,
     "Error: Failed to open the downloaded archive '{dir}/1.2.0/"
     "kestrix-web-x86_64-unknown-linux-musl.zip'\n\nCaused by:\n    Permission denied\n"},
    {"extraction", "a body that is no archive",
     [](Scene& scene, RunResult& run) {
         serve_bytes(scene, "no archive");
         run_plainly(scene, run);
     },
     101, "kestrix-deploy: Failed to read the archive: Not a zip archive\n"},
    {"start-at-login", "the entry cannot be written",
     [](Scene& scene, RunResult& run) {
         place_service(scene.program, "exit 0\n");
         write_file(scene.program.home() + "/.config", "");
         run = scene.program.run({"--auto-launch", "true"});
     },
     101, "kestrix-deploy: Couldn't enable auto launch: "},
    {"launch", "a service that cannot be run",
     [](Scene& scene, RunResult& run) {
         std::string service = place_service(scene.program, "exit 0\n");
         ASSERT_EQ(chmod(service.c_str(), 0644), 0);
         run_plainly(scene, run);
     },
     101, "kestrix-deploy: 运行 "},
    {"closing prompt", "an answer that is not UTF-8",
     // The dialogue is answered on the terminal and confirmed by the first line of standard input;
     // the closing prompt reads the second.
     [](Scene& scene, RunResult& run) {
         fs::remove(scene.program.path("deploy-config.yml"));
         TempDir input;
         write_file(input / "lines", "\n\xff\n");
         PtyOptions options;
         options.input_file = input / "lines";
         auto session = start_dialogue(scene.program, options);
         ASSERT_TRUE(answer_port(*session, std::to_string(unused_port()))) << session->output();
         ASSERT_TRUE(answer_auto_launch(*session, key_enter)) << session->output();
         run.status = session->wait_exit();
         run.out = session->output();  // the terminal's, with CR LF
         auto stop = run.out.rfind("kestrix-deploy: ");
         run.err = stop == std::string::npos ? "" : run.out.substr(stop);
     },
     101, "kestrix-deploy: error: unable to read user input: "},
};

class StepFailures : public SettledRelease, public testing::WithParamInterface<StepFailure> {};

TEST_P(StepFailures, EndTheRunAsTheirStepSays) {
    const StepFailure& c = GetParam();
    Scene scene{program, site, release_dir(), archive()};
    RunResult run;
    c.provoke(scene, run);
    if (IsSkipped() || HasFatalFailure()) return;
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    std::string diagnostic = c.diagnostic;
    for (auto [placeholder, value] :
         {std::pair{"{dir}", program.dir()}, {"{site}", site.base_url()}})
        if (auto at = diagnostic.find(placeholder); at != std::string::npos)
            diagnostic.replace(at, std::string_view(placeholder).size(), value);
    EXPECT_TRUE(run.err.starts_with(diagnostic)) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Deployment, StepFailures, testing::ValuesIn(step_failures),
                         [](const auto& row) {
                             return case_name(std::string(row.param.step) + " " +
                                              row.param.failure);
                         });

}  // namespace
