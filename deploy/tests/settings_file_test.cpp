// The settings file and the log file under real runs of the installer: runs killed part-way,
// files that are not plain files, a program directory the run may not write.
#include "settings/storage_config.h"

#include "file_facts.h"
#include "program_dir.h"
#include "service_script.h"
#include "settled_release.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Starts the installer and kills it after `delay`, wherever it is.
void run_and_kill(const ProgramDir& program, const std::vector<std::string>& args,
                  std::chrono::microseconds delay) {
    std::vector<std::string> argv{program.binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> c_argv, c_env;
    for (auto& a : argv) c_argv.push_back(a.data());
    c_argv.push_back(nullptr);
    auto environment = program.environment();
    for (auto& e : environment) c_env.push_back(e.data());
    c_env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, c_argv[0], &actions, nullptr, c_argv.data(), c_env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    std::this_thread::sleep_for(delay);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

TEST(SettingsFile, KillsAtRandomPointsNeverLeaveAPartialFile) {
    ProgramDir program;
    write_file(program.path("deploy-config.yml"),
               "port: 1\nis_auto_launch: false\ninteractive: false\n");
    std::mt19937 random(20261220);
    std::uniform_int_distribution<int> delay_us(0, 4000);
    std::uint16_t stored = 1;
    for (std::uint16_t next = 2; next < 152; ++next) {
        run_and_kill(program, {"--port", std::to_string(next)},
                     std::chrono::microseconds(delay_us(random)));
        auto loaded = load_storage_config(program.path("deploy-config.yml"));
        ASSERT_TRUE(loaded) << "after run " << next << ": " << loaded.error().text();
        ASSERT_TRUE(loaded->port == stored || loaded->port == next) << "after run " << next;
        EXPECT_EQ(loaded->is_auto_launch, false);
        EXPECT_EQ(loaded->interactive, false);
        stored = *loaded->port;
    }
    // Killed runs leave at most their own temporary file; none is ever taken for the settings.
    for (const auto& entry : std::filesystem::directory_iterator(program.dir())) {
        std::string name = entry.path().filename();
        EXPECT_TRUE(name == "kestrix-deploy" || name == "deploy-config.yml" ||
                    name == "deploy.log" || name.starts_with(".deploy-config.yml.tmp-"))
            << name;
    }
}

// --- Files that are not plain files ---------------------------------------------------------

class SettingsAndLogFiles : public SettledRelease {};

// A FIFO would make the run wait for a writer or a reader that never comes, a device such as
// /dev/zero would never end: each stops the run at once, before anything is looked up.
struct RefusedFile {
    const char* what;
    const char* file;  // in the program directory, made by `make` in place of the settled one
    void (*make)(const std::string& path);
    const char* stop;  // the fatal stop: this, the file's path in quotes, ": " and the cause
    const char* cause;
};

void make_fifo(const std::string& path) {
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
}
void link_to_dev_zero(const std::string& path) {
    fs::create_symlink("/dev/zero", path);
}

const RefusedFile refused_files[] = {
    {"settings file is a FIFO", "deploy-config.yml", make_fifo, "Failed to read the settings file",
     "a FIFO, not a regular file"},
    {"settings file links to /dev/zero", "deploy-config.yml", link_to_dev_zero,
     "Failed to read the settings file", "a character device, not a regular file"},
    {"log file is a FIFO that nothing reads", "deploy.log", make_fifo,
     "Failed to open the log file", "nothing reads from this FIFO: No such device or address"},
};

TEST_F(SettingsAndLogFiles, AFifoOrAnEndlessDeviceStopsTheRunAtOnce) {
    for (const RefusedFile& c : refused_files) {
        SCOPED_TRACE(c.what);
        const std::string path = program.path(c.file);
        fs::remove(path);
        c.make(path);
        const fs::file_type type = fs::symlink_status(path).type();
        RunOptions quick;
        quick.timeout_seconds = 10;  // a run that hangs is killed: status 137
        RunResult run = program.run({}, quick);
        EXPECT_EQ(run.status, 101) << run.err;
        EXPECT_EQ(run.err,
                  std::string("kestrix-deploy: ") + c.stop + " '" + path + "': " + c.cause + "\n");
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(fs::symlink_status(path).type(), type);
        EXPECT_TRUE(site.requests().empty());
        fs::remove(path);
        write_file(program.path("deploy-config.yml"), settled_settings());
    }
}

TEST_F(SettingsAndLogFiles, ALogFileLinkedToDevNullSilencesTheFileAndTheRunGoesOn) {
    fs::create_symlink("/dev/null", program.path("deploy.log"));
    site.serve_archive(file_response(release_zip(
        "release.zip", {zip_file_entry("kestrix-web", marker_service_script(marker()), 0100755)})));
    RunResult run = program.run({});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "INFO] 文件解压完毕\n")) << run.out;
    EXPECT_TRUE(contains(run.out, "INFO] 启动成功\n")) << run.out;
    EXPECT_FALSE(contains(run.err, "logging failed")) << run.err;
    EXPECT_EQ(wait_for_marker(marker()), "-p " + std::to_string(settled_port()) + "\n");
    EXPECT_TRUE(fs::is_symlink(program.path("deploy.log")));
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

// --- A program directory the run may not write ------------------------------------------------

// Whether every directory above `path` lets other users through.
bool others_may_pass_above(const fs::path& path) {
    for (fs::path dir = path.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        struct stat status;
        if (stat(dir.c_str(), &status) != 0 || !(status.st_mode & S_IXOTH)) return false;
        if (dir == dir.root_path()) break;
    }
    return true;
}

// The program directory may not be written by the run, its settings file and log file may: the
// new settings are written into the file in place, as no temporary file can be made beside it.
TEST_F(SettingsAndLogFiles, AWritableSettingsFileInADirectoryTheRunMayNotWriteIsSavedInPlace) {
    // The release in place: the run has nothing to write but the settings and the log.
    fs::create_directories(release_dir());
    write_file(executable(), marker_service_script(marker()));
    write_file(program.path("deploy.log"), "");
    for (const std::string& file :
         {program.path("deploy-config.yml"), program.path("deploy.log"), executable()})
        ASSERT_EQ(chmod(file.c_str(), 0777), 0);
    std::vector<std::string> command = program.command({"--port", "8080"});
    if (geteuid() == 0) {
        // Root writes whatever the permission bits say: the run goes as nobody, who may pass
        // through the scratch directories and write the marker, but not the program directory.
        const passwd* nobody = getpwnam("nobody");
        const char* setpriv = access("/usr/bin/setpriv", X_OK) == 0 ? "/usr/bin/setpriv" : nullptr;
        const fs::path scratch_root = fs::path(program.dir()).parent_path();
        if (!nobody || !setpriv || !others_may_pass_above(scratch_root))
            GTEST_SKIP() << "needs the user nobody, setpriv and a temporary directory others may "
                            "enter";
        command.insert(command.begin(),
                       {setpriv, "--reuid=" + std::to_string(nobody->pw_uid),
                        "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups"});
        const fs::path ca_dir = fs::path(site.certificates().ca).parent_path();
        for (const fs::path& dir : {scratch_root, ca_dir}) ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        ASSERT_EQ(chmod(scratch.path().c_str(), 0777), 0);
    } else {
        ASSERT_EQ(chmod(program.dir().c_str(), 0555), 0);
    }
    const ino_t before = inode_of(program.path("deploy-config.yml"));

    RunOptions options;
    options.cwd = program.work();
    if (std::getenv("KESTRIX_TEST_WRAPPER")) options.timeout_seconds *= 10;
    RunResult run = run_program(command, program.environment(), options);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "INFO] 文件已存在, 跳过下载\n")) << run.out;
    EXPECT_EQ(program.settings(), settled_settings(false, 8080));
    EXPECT_EQ(inode_of(program.path("deploy-config.yml")), before);  // the same file, rewritten
    EXPECT_EQ(names_in(program.dir()), (std::vector<std::string>{"1.2.0", "deploy-config.yml",
                                                                 "deploy.log", "kestrix-deploy"}));
    EXPECT_EQ(wait_for_marker(marker()), "-p 8080\n");
}

}  // namespace
