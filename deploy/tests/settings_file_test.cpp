// The settings file under real runs of the installer that are killed part-way.
#include "settings/storage_config.h"

#include "program_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

namespace {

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

}  // namespace
