// The start-at-login entry as real runs of the installer leave it in a scratch home directory.
// The settings say no dialogue; the stand-in service just exits.
#include "host/autostart.h"

#include "file_facts.h"
#include "program_dir.h"
#include "service_script.h"
#include "util/file_io.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

namespace {

// Looks the home directory up by user id in the user database, so HOME has no part in it. A
// missing record or a null pw_dir gives an empty string, which the caller must reject before
// building a path from it.
std::string user_database_home() {
    passwd* record = getpwuid(getuid());
    return record && record->pw_dir ? record->pw_dir : "";
}

std::string settings_with(const char* wish) {
    return "port: " + std::to_string(settled_port()) + "\nis_auto_launch: " + wish +
           "\ninteractive: false\n";
}

// Must come before the first run: a service already in place gives the program something to start,
// so the tests can expect status 0.
void prepare(ProgramDir& program, const char* stored_wish) {
    write_file(program.path("deploy-config.yml"), settings_with(stored_wish));
    place_service(program, "exit 0\n");
}

std::string entry_of(const std::string& home) {
    return home + "/.config/autostart/kestrix-deploy.desktop";
}

TEST(StartAtLogin, MissingEntryIsCreatedForThisProgramByDefault) {
    ProgramDir program;
    prepare(program, "null");
    RunResult run = program.run({});
    ASSERT_EQ(run.status, 0) << run.err;
    std::string binary = canonical_path(program.binary());
    EXPECT_TRUE(contains(run.out, "INFO] 自启执行文件: " + binary + "\n")) << run.out;
    // The messages for an existing, a removed and an absent entry contain this text, so its
    // absence shows that none of them was logged.
    EXPECT_FALSE(contains(run.out, "开机启动")) << run.out;

    std::string entry = entry_of(program.home());
    EXPECT_EQ(read_file(entry), desktop_entry_text(binary));
    // The wanted modes pass through the umask like those of any new file: under 027, 0700 stays
    // 0700 and 0644 becomes 0640.
    EXPECT_EQ(mode_of(program.home() + "/.config"), 0700 & ~current_umask());
    EXPECT_EQ(mode_of(program.home() + "/.config/autostart"), 0700 & ~current_umask());
    EXPECT_EQ(mode_of(entry), 0644 & ~current_umask());
    EXPECT_EQ(std::distance(
                  std::filesystem::directory_iterator(program.home() + "/.config/autostart"), {}),
              1);  // no temporary file left behind
    EXPECT_EQ(program.settings(), settings_with("true"));
}

TEST(StartAtLogin, EntryIsValidAndRunsExactlyThisProgram) {
    const std::string validator = "/usr/bin/desktop-file-validate";
    ASSERT_TRUE(path_exists(validator)) << "desktop-file-utils is missing: run scripts/setup";
    // The second name holds spaces, double quotes and a dollar sign, which the Exec key needs
    // quoted or escaped, so a path pasted in unchanged would fail here.
    for (const char* dir_name : {"program", "my \"odd\" $HOME dir"}) {
        SCOPED_TRACE(dir_name);
        ProgramDir program(dir_name);
        prepare(program, "null");
        RunResult run = program.run({"--auto-launch", "true"});
        ASSERT_EQ(run.status, 0) << run.err;
        std::string entry = entry_of(program.home());
        RunResult check = run_program({validator, entry}, program.environment(), {});
        EXPECT_EQ(check.status, 0);
        EXPECT_EQ(check.out + check.err, "");  // not even a hint
        std::string text = read_file(entry);
        auto exec = text.find("\nExec=");
        ASSERT_NE(exec, std::string::npos);
        // `exec` is the newline before the key, and that newline with "Exec=" is 6 characters, so
        // the value starts at exec + 6. The search for its end starts at exec + 1 to get past that
        // same newline. With exec at 10 and the next newline at 30, it takes 14 characters from
        // 16.
        std::string value = text.substr(exec + 6, text.find('\n', exec + 1) - exec - 6);
        // The value that reads back as exactly this program: DesktopExec checks the reading.
        EXPECT_EQ(value, desktop_exec_value(canonical_path(program.binary())));
    }
}

TEST(StartAtLogin, ExistingEntryIsLeftAsItIsEvenForAnotherProgram) {
    ProgramDir program;
    prepare(program, "null");
    std::string entry = entry_of(program.home());
    std::filesystem::create_directories(program.home() + "/.config/autostart");
    const std::string other = "[Desktop Entry]\nType=Application\nName=x\nExec=/elsewhere/old\n";
    write_file(entry, other);
    // Equal text alone would not reveal a file replaced by an identical one; the inode number
    // would change then.
    ino_t before = inode_of(entry);
    RunResult run = program.run({"-a", "true"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.out, "INFO] 开机启动项已存在, 无需重复设置\n")) << run.out;
    EXPECT_EQ(read_file(entry), other);
    EXPECT_EQ(inode_of(entry), before);
    EXPECT_EQ(program.settings(), settings_with("true"));
}

TEST(StartAtLogin, UnwantedEntryIsRemovedAndThenFoundAbsent) {
    ProgramDir program;
    // The stored wish is the opposite of the option, so false in the settings afterwards can only
    // have come from the command line.
    prepare(program, "true");
    std::string entry = entry_of(program.home());
    std::filesystem::create_directories(program.home() + "/.config/autostart");
    write_file(entry, desktop_entry_text(program.binary()));

    RunResult first = program.run({"-a", "false"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_TRUE(contains(first.out, "INFO] 取消开机启动成功\n")) << first.out;
    EXPECT_FALSE(path_exists(entry));
    EXPECT_EQ(program.settings(), settings_with("false"));

    // Taken after the first run, which did change the settings; the second has nothing to change
    // and must leave the very same file.
    ino_t settings_before = inode_of(program.path("deploy-config.yml"));
    RunResult second = program.run({});  // the stored wish, false, applies now
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_TRUE(contains(second.out, "INFO] 已经取消开机启动\n")) << second.out;
    EXPECT_EQ(inode_of(program.path("deploy-config.yml")), settings_before);  // not rewritten
}

TEST(StartAtLogin, DanglingLinkCountsAsAbsentAndStays) {
    ProgramDir program;
    prepare(program, "true");
    std::string entry = entry_of(program.home());
    std::filesystem::create_directories(program.home() + "/.config/autostart");
    // The link's target does not exist, so a check that follows links finds no entry. The
    // path_exists below must look at the link itself, or it would be false even with the link
    // still there.
    ASSERT_EQ(symlink("/nonexistent/kestrix-deploy.desktop", entry.c_str()), 0);
    RunResult run = program.run({"-a", "false"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.out, "INFO] 已经取消开机启动\n")) << run.out;
    EXPECT_TRUE(path_exists(entry));
    EXPECT_EQ(program.settings(), settings_with("false"));
}

TEST(StartAtLogin, FailedChangeIsAFatalStopAndKeepsTheStoredWish) {
    struct Case {
        const char* wish;
        const char* stored;
        std::string blocking;  // made a directory (the entry) or a plain file (.config)
        bool as_directory;
        const char* message;
    };
    // A directory in the entry's place cannot be unlinked as a file, and a plain file named
    // .config leaves no room for the autostart directory below it. Each stored value differs from
    // the wish, so a settings write made before the failure would show. The second message stops
    // at the colon, leaving the system's reason open.
    const Case cases[] = {
        {"false", "true", "/.config/autostart/kestrix-deploy.desktop", true,
         "kestrix-deploy: Couldn't disable auto launch: Is a directory\n"},
        {"true", "null", "/.config", false, "kestrix-deploy: Couldn't enable auto launch: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        ProgramDir program;
        prepare(program, c.stored);
        std::string blocking = program.home() + c.blocking;
        if (c.as_directory)
            std::filesystem::create_directories(blocking);
        else
            write_file(blocking, "");
        RunResult run = program.run({"-a", c.wish});
        EXPECT_EQ(run.status, 101);
        EXPECT_TRUE(contains(run.err, c.message)) << run.err;
        // This text ends the removal's success message and is also what a started service logs, so
        // one check excludes both.
        EXPECT_FALSE(contains(run.out, "启动成功")) << run.out;
        EXPECT_TRUE(path_exists(blocking));
        EXPECT_EQ(program.settings(), settings_with(c.stored));
    }
}

TEST(StartAtLogin, XdgConfigHomeIsNotConsulted) {
    ProgramDir program;
    TempDir xdg;
    prepare(program, "null");
    program.env["XDG_CONFIG_HOME"] = xdg.path();
    std::filesystem::create_directories(xdg / "autostart");
    const std::string other = "[Desktop Entry]\nType=Application\nName=x\nExec=/elsewhere/old\n";
    write_file(xdg / "autostart/kestrix-deploy.desktop", other);

    // Comes first, while only the XDG directory holds an entry: had that been consulted, the run
    // would have reported a removal instead of absence.
    RunResult removal = program.run({"-a", "false"});
    ASSERT_EQ(removal.status, 0) << removal.err;
    EXPECT_TRUE(contains(removal.out, "INFO] 已经取消开机启动\n")) << removal.out;
    EXPECT_EQ(read_file(xdg / "autostart/kestrix-deploy.desktop"), other);

    RunResult creation = program.run({"-a", "true"});
    ASSERT_EQ(creation.status, 0) << creation.err;
    EXPECT_TRUE(path_exists(entry_of(program.home())));
    EXPECT_EQ(read_file(xdg / "autostart/kestrix-deploy.desktop"), other);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(xdg / "autostart"), {}), 1);
}

TEST(StartAtLogin, UnsetWishWithFalseOnlyStoresIt) {
    ProgramDir program;
    prepare(program, "null");
    RunResult run = program.run({"-a", "false"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.out, "INFO] 已经取消开机启动\n")) << run.out;
    // Taking away an absent entry must not create the directories it would have been in.
    EXPECT_FALSE(path_exists(program.home() + "/.config"));
    EXPECT_EQ(program.settings(), settings_with("false"));
}

TEST(StartAtLogin, EmptyOrMissingHomeFallsBackToTheUserDatabase) {
    // Only the harmless direction is tried: no entry wanted, while the real home has none.
    std::string real_home = user_database_home();
    ASSERT_FALSE(real_home.empty());
    // The runs below ask for removal in the real home, so an entry there would be deleted.
    if (path_exists(entry_of(real_home))) GTEST_SKIP() << "the real home has an entry; not touched";
    for (std::optional<std::string> home :
         {std::optional<std::string>(""), std::optional<std::string>()}) {
        SCOPED_TRACE(home ? "HOME empty" : "HOME unset");
        ProgramDir program;
        prepare(program, "true");
        program.env["HOME"] = home;
        // Where an empty home taken as a path would lead, relative to the working directory.
        std::string decoy = program.work() + "/.config/autostart/kestrix-deploy.desktop";
        std::filesystem::create_directories(program.work() + "/.config/autostart");
        write_file(decoy, "decoy");
        RunResult run = program.run({"-a", "false"});
        ASSERT_EQ(run.status, 0) << run.err;
        // The decoy taken for the entry would give the message of a successful removal instead.
        EXPECT_TRUE(contains(run.out, "INFO] 已经取消开机启动\n")) << run.out;
        EXPECT_EQ(read_file(decoy), "decoy");
    }
}

}  // namespace
