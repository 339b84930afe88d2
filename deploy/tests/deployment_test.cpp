// The installer run as a user runs it: the built binary copied into a scratch program directory,
// started from elsewhere, with a scratch HOME.
#include "dialogue_driver.h"
#include "file_facts.h"
#include "held_port.h"
#include "program_dir.h"
#include "pty_session.h"
#include "release_site.h"
#include "service_script.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

const std::string settled = settled_settings(/*auto_launch=*/true);

TEST(Deployment, VersionHelpAndRejectionTouchNothing) {
    ProgramDir program;
    RunResult version = program.run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "kestrix-deploy 1.1.5\n");
    EXPECT_EQ(program.run({"--help"}).status, 0);
    RunResult rejected = program.run({"--port", "65536"});
    EXPECT_EQ(rejected.status, 2);
    EXPECT_EQ(rejected.out, "");
    EXPECT_EQ(names_in(program.dir()), std::vector<std::string>{"kestrix-deploy"});
    EXPECT_EQ(names_in(program.work()), std::vector<std::string>{});
}

TEST(Deployment, InvalidSettingsStopTheRunBeforeAnythingElse) {
    ProgramDir program;
    write_file(program.path("deploy-config.yml"), "port: 1\nport: 2\n");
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
    program.run({"-p", "+8080"});
    EXPECT_EQ(program.settings(), settled_settings(/*auto_launch=*/true, 8080));
    ino_t before = inode_of(program.path("deploy-config.yml"));
    program.run({"-p", "8080"});
    EXPECT_EQ(inode_of(program.path("deploy-config.yml")), before);  // no rewrite
}

TEST(Deployment, MalformedOverrideStopsBeforeAnyChange) {
    ProgramDir program;
    write_file(program.path("deploy-config.yml"), settled);
    program.env["KESTRIX_DOWNLOAD_BASE_URL"] = "http://plain.example";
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
    EXPECT_EQ(program.settings().rfind("port: " + option + "\n", 0), 0u) << program.settings();
}

}  // namespace
