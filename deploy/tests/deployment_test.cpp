// The installer run as a user runs it: the built binary copied into a scratch program directory,
// started from elsewhere, with a scratch HOME.
#include "dialogue_driver.h"
#include "file_facts.h"
#include "held_port.h"
#include "host/own_service.h"
#include "program_dir.h"
#include "pty_session.h"
#include "release_site.h"
#include "service_script.h"
#include "settings/config.h"
#include "zip_builder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>

namespace {

const std::string settled = settled_settings(/*auto_launch=*/true);

// The lines of a log, each line's time replaced by "<time>": a line without the layout's time
// stays as it is, and so shows in a comparison.
std::vector<std::string> timeless_lines(const std::string& log) {
    // Compiled once for all calls. The match takes the opening bracket and the space after the
    // time with it, and the replacement puts both back, so what follows, level and message, is
    // compared as written.
    static const std::regex time(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )");
    std::vector<std::string> lines;
    std::istringstream in(log);
    // getline drops each newline and gives no empty line after the last one, so logs with and
    // without a final newline compare equal.
    for (std::string line; std::getline(in, line);)
        lines.push_back(std::regex_replace(line, time, "[<time> "));
    return lines;
}

TEST(Deployment, VersionHelpAndRejectionTouchNothing) {
    ProgramDir program;
    RunResult version = program.run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "kestrix-deploy 1.1.5\n");
    EXPECT_EQ(program.run({"--help"}).status, 0);
    // 65535 is the greatest port, so this is the first number past it. Status 2 marks a rejected
    // command line, while the runs below that fail on their settings or environment end with 101.
    RunResult rejected = program.run({"--port", "65536"});
    EXPECT_EQ(rejected.status, 2);
    EXPECT_EQ(rejected.out, "");
    EXPECT_EQ(names_in(program.dir()), std::vector<std::string>{"kestrix-deploy"});
    EXPECT_EQ(names_in(program.work()), std::vector<std::string>{});
}

TEST(Deployment, InvalidSettingsStopTheRunBeforeAnythingElse) {
    ProgramDir program;
    write_file(program.path("deploy-config.yml"), "port: 1\nport: 2\n");
    // A valid option that would otherwise be written into the settings, so the unchanged file
    // below shows that reading them fails first.
    RunResult run = program.run({"--port", "80"});
    EXPECT_EQ(run.status, 101);
    EXPECT_NE(run.err.find("duplicate key `port` at line 2 column 1"), std::string::npos)
        << run.err;
    EXPECT_EQ(program.settings(), "port: 1\nport: 2\n");
    EXPECT_FALSE(path_exists(program.path("deploy.log")));
}

TEST(Deployment, FilesLieBesideTheProgramWhereverItIsStartedFrom) {
    ProgramDir program;
    write_file(program.path("deploy-config.yml"), settled);
    place_service(program, "exit 0\n");
    // The link lies in the work directory, so files placed by the path the program was called
    // with, or by the working directory, would both turn up there.
    std::string link = program.work() + "/linked-deploy";
    ASSERT_EQ(symlink(program.binary().c_str(), link.c_str()), 0);
    RunOptions through_link;
    through_link.program = link;
    program.run({"--port", "8080"}, through_link);
    EXPECT_TRUE(path_exists(program.path("deploy.log")));
    EXPECT_EQ(program.settings(), settled_settings(/*auto_launch=*/true, 8080));
    EXPECT_EQ(names_in(program.work()), std::vector<std::string>{"linked-deploy"});
}

TEST(Deployment, PortOptionIsWrittenThroughOnlyWhenItChanges) {
    ProgramDir program;
    write_file(program.path("deploy-config.yml"), settled);
    place_service(program, "exit 0\n");
    // The sign is accepted but not stored: +8080 is written as 8080, so the second run's 8080
    // equals the stored number and the file keeps its inode.
    program.run({"-p", "+8080"});
    EXPECT_EQ(program.settings(), settled_settings(/*auto_launch=*/true, 8080));
    ino_t before = inode_of(program.path("deploy-config.yml"));
    program.run({"-p", "8080"});
    EXPECT_EQ(inode_of(program.path("deploy-config.yml")), before);  // no rewrite
}

// A first run without a dialogue, as a fleet deploys: every step logs its line in the order the
// steps run, the same on standard output and in deploy.log, and nothing else is written.
TEST(Deployment, AFirstRunLogsEveryStepInOrder) {
    // It deploys on the default port, which a run checks before its lookup.
    if (!tcp_port_free(default_port))
        GTEST_SKIP() << "port " << default_port << " is in use on this machine";
    TempDir scratch;
    ProgramDir program;
    write_file(program.path("deploy-config.yml"), "interactive: false\n");
    ReleaseSite site;
    site.point(program);
    const std::string script = marker_service_script(scratch / "started");
    ZipEntry service = zip_file_entry(web_bin_name, script, 0100755);
    service.comment = "the service";
    write_zip(scratch / "release.zip",
              {zip_directory("assets/"), zip_file_entry("assets/app.css", "body{}"), service,
               zip_file_entry("README", "read me\n")});
    site.serve_archive(file_response(scratch / "release.zip"));

    RunResult run = program.run({});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_FALSE(wait_for_marker(scratch / "started").empty());

    const std::string release = std::filesystem::canonical(program.dir()).string() + "/1.2.0/";
    const std::vector<std::string> expected{
        "[<time> INFO] 最新版本: 1.2.0",
        "[<time> INFO] 文件 " + release + release_archive_name + " 下载成功, 正在解压",
        "[<time> INFO] 文件提取到: \"" + release + "assets/\"",
        "[<time> INFO] 文件提取到: \"" + release + "assets/app.css\" (6 bytes)",
        "[<time> INFO] File 2 comment: the service",
        "[<time> INFO] 文件提取到: \"" + release + web_bin_name + "\" (" +
            std::to_string(script.size()) + " bytes)",
        "[<time> INFO] 文件提取到: \"" + release + "README\" (8 bytes)",
        "[<time> INFO] 文件解压完毕",
        "[<time> INFO] 自启执行文件: " + std::filesystem::canonical(program.binary()).string(),
        "[<time> INFO] 文件全路径: " + release + web_bin_name,
        "[<time> INFO] 启动成功",
    };
    EXPECT_EQ(timeless_lines(run.out), expected);
    EXPECT_EQ(timeless_lines(read_file(program.path("deploy.log"))), expected);
    EXPECT_EQ(run.err, "");
}

TEST(Deployment, MalformedOverrideStopsBeforeAnyChange) {
    ProgramDir program;
    write_file(program.path("deploy-config.yml"), settled);
    program.env["KESTRIX_DOWNLOAD_BASE_URL"] = "http://plain.example";
    // The port option is valid, so settings still at their old value show that the override is
    // checked before the option is stored.
    RunResult run = program.run({"--port", "80"});
    EXPECT_EQ(run.status, 101);
    EXPECT_NE(run.err.find("KESTRIX_DOWNLOAD_BASE_URL"), std::string::npos) << run.err;
    EXPECT_EQ(program.settings(), settled);
}

TEST(Deployment, InteractiveRunHoldsTheDialogueAndTheCommandLinePortWinsAfterIt) {
    ProgramDir program;
    write_file(program.path("deploy-config.yml"), settled);
    ReleaseSite site;
    site.point(program);
    place_service(program, "exit 0\n");  // the release is in place already
    std::uint16_t typed = unused_port();
    // The option must differ from the typed port, or the last check could not tell which of them
    // won; 8081 steps in when the typed one is 8080.
    std::string option = typed == 8080 ? "8081" : "8080";
    PtyOptions options;
    options.cwd = program.work();
    PtySession session(program.command({"--interactive", "--port", option}), program.environment(),
                       options);
    ASSERT_TRUE(answer_port(session, std::to_string(typed))) << session.output();
    // interactive stored true before the dialogue, the typed port before the second prompt
    EXPECT_EQ(program.settings(),
              "port: " + std::to_string(typed) + "\nis_auto_launch: true\ninteractive: true\n");
    ASSERT_TRUE(answer_auto_launch(session, key_enter)) << session.output();
    session.send(key_enter);
    ASSERT_TRUE(session.wait_for(confirmed_text)) << session.output();
    expect_run_completes_after_dialogue(session, key_enter, &program);
    // rfind from position 0 can match only at the start, so this asks whether the settings begin
    // with the option's port, which has by now replaced the typed one.
    EXPECT_EQ(program.settings().rfind("port: " + option + "\n", 0), 0u) << program.settings();
}

}  // namespace
