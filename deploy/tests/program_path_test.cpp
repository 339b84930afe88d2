// The program's own path as the built installer finds it when its file was replaced during the
// run, and on a system without /proc: the program directory and the start-at-login entry follow
// the program as it now is.
#include "host/autostart.h"

#include "file_facts.h"
#include "program_dir.h"
#include "pty_session.h"
#include "service_script.h"
#include "util/dir_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

std::string entry_of(const ProgramDir& program) {
    return program.home() + "/.config/autostart/kestrix-deploy.desktop";
}

// A copy task replaces the installer while a run waits for another's lock (copied aside, then
// renamed over it): the kernel now names the running file "…/kestrix-deploy (deleted)", and the
// entry, which later runs keep, must start the installer that is there now. An installer removed
// with nothing in its place leaves no path to start: the run stops rather than write an entry
// for a file that is gone, and its files stay in the program directory.
TEST(ProgramPath, AnInstallerReplacedDuringTheRunIsTheOneTheEntryStarts) {
    for (bool replaced : {true, false}) {
        SCOPED_TRACE(replaced ? "replaced" : "removed");
        ProgramDir program;
        write_file(program.path("deploy-config.yml"), settled_settings(/*auto_launch=*/true));
        place_service(program, "exit 0\n");
        Result<Fd> held = lock_directory(program.dir(), [] {});  // another run holds it
        ASSERT_TRUE(held);
        PtyOptions options;
        options.cwd = program.work();
        PtySession run(program.command({}), program.environment(), options);
        ASSERT_TRUE(run.wait_for("another deployment is running in ")) << run.output();

        std::string binary = canonical_path(program.binary());
        if (replaced) {
            fs::copy_file(program.binary(), program.path(".kestrix-deploy.new"));
            fs::rename(program.path(".kestrix-deploy.new"), program.binary());
        } else {
            fs::remove(program.binary());
        }
        held->reset();
        if (replaced) {
            ASSERT_EQ(run.wait_exit(), 0) << run.output();
            EXPECT_TRUE(contains(run.output(), "INFO] 自启执行文件: " + binary + "\r\n"))
                << run.output();
            EXPECT_EQ(read_file(entry_of(program)), desktop_entry_text(binary));
            EXPECT_EQ(program.settings(), settled_settings(true));
        } else {
            EXPECT_EQ(run.wait_exit(), 101) << run.output();
            EXPECT_TRUE(contains(
                run.output(), "kestrix-deploy: Couldn't find the path of the running program: '" +
                                  binary + "' was removed while the program ran\r\n"))
                << run.output();
            EXPECT_FALSE(path_exists(entry_of(program)));
            EXPECT_TRUE(contains(read_file(program.path("deploy.log")), "INFO] 最新版本: 1.2.0\n"));
        }
        EXPECT_EQ(names_in(program.work()), std::vector<std::string>{});
    }
}

// With no /proc the installer finds itself by the name it was started by, from any working
// directory, through a relative path or a symbolic link. Root only: a mount namespace of its own
// with an empty /proc.
TEST(ProgramPath, WithoutProcTheStartNameGivesTheProgramDirectoryAndTheEntry) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
#if defined(__SANITIZE_ADDRESS__)
    // It finds the stack's bounds and, for the leak check, the threads through /proc.
    GTEST_SKIP() << "AddressSanitizer does not work without /proc";
#endif
    RunResult probe = run_program({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                   "mount -t tmpfs none /proc && ! test -e /proc/self"},
                                  {}, {});
    if (probe.status != 0) GTEST_SKIP() << "no mount namespace here: " << probe.err;
    for (const char* started_as : {"../program/kestrix-deploy", "./linked"}) {
        SCOPED_TRACE(started_as);
        ProgramDir program;
        write_file(program.path("deploy-config.yml"), settled_settings(/*auto_launch=*/true));
        place_service(program, "exit 0\n");
        fs::create_symlink(program.binary(), program.work() + "/linked");
        RunOptions options;
        options.cwd = program.work();
        RunResult run = run_program({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                     "mount -t tmpfs none /proc && exec \"$0\"", started_as},
                                    program.environment(), options);
        ASSERT_EQ(run.status, 0) << run.out << run.err;

        std::string binary = canonical_path(program.binary());
        EXPECT_TRUE(contains(run.out, "INFO] 自启执行文件: " + binary + "\n")) << run.out;
        EXPECT_EQ(read_file(entry_of(program)), desktop_entry_text(binary));
        EXPECT_TRUE(contains(read_file(program.path("deploy.log")), "INFO] 启动成功\n"));
        EXPECT_EQ(names_in(program.work()), std::vector<std::string>{"linked"});
    }
}

}  // namespace
