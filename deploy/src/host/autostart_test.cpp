// The start-at-login entry: how its Exec value is written, and what real runs of the installer
// do to a scratch home directory.
#include "host/autostart.h"

#include "program_dir.h"
#include "service_script.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

namespace {

constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";

// A reader's side of the Desktop Entry rules, kept apart from the writer on purpose: the
// string-value escapes are undone first, then the Exec quoting, then the "%%" field code.
// Nothing when the value is malformed or holds any other field code.
std::optional<std::vector<std::string>> parse_exec(std::string_view raw) {
    std::string value;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\') {
            value += raw[i];
            continue;
        }
        if (++i == raw.size()) return std::nullopt;
        switch (raw[i]) {
            case 's': value += ' '; break;
            case 'n': value += '\n'; break;
            case 't': value += '\t'; break;
            case 'r': value += '\r'; break;
            case '\\': value += '\\'; break;
            default: value += '\\', value += raw[i];  // left for the quoting rules
        }
    }
    std::vector<std::string> args;
    std::string current;
    bool in_argument = false, quoted = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\') {
                if (++i == value.size() ||
                    std::string_view("\"`$\\").find(value[i]) == std::string_view::npos)
                    return std::nullopt;
                current += value[i];
            } else {
                current += c;
            }
        } else if (c == ' ') {
            if (in_argument) args.push_back(current);
            current.clear();
            in_argument = false;
        } else if (c == '"') {
            quoted = in_argument = true;
        } else if (reserved.find(c) != std::string_view::npos) {
            return std::nullopt;  // reserved characters must be quoted
        } else {
            current += c;
            in_argument = true;
        }
    }
    if (quoted) return std::nullopt;
    if (in_argument) args.push_back(current);
    for (auto& arg : args) {
        std::string expanded;
        for (std::size_t i = 0; i < arg.size(); ++i) {
            if (arg[i] != '%') {
                expanded += arg[i];
            } else if (i + 1 < arg.size() && arg[i + 1] == '%') {
                expanded += '%';
                ++i;
            } else {
                return std::nullopt;
            }
        }
        arg = expanded;
    }
    return args;
}

std::vector<std::string> just(const std::string& path) {
    return {path};
}

TEST(DesktopExec, QuotedAndEscapedByTheDesktopEntryRules) {
    const std::pair<std::string, std::string> cases[] = {
        {"/opt/kestrix/kestrix-deploy", "/opt/kestrix/kestrix-deploy"},
        {"/opt/中文/kestrix-deploy", "/opt/中文/kestrix-deploy"},
        {"/opt/a=b,c/k", "/opt/a=b,c/k"},
        {"/opt/my app/k", "\"/opt/my app/k\""},
        {"/opt/a\"b/k", R"("/opt/a\\"b/k")"},
        {"/opt/$HOME/k", R"("/opt/\\$HOME/k")"},
        {"/opt/`x`/k", R"("/opt/\\`x\\`/k")"},
        {"/opt/back\\slash/k", R"("/opt/back\\\\slash/k")"},  // four: quoting, then string
        {"/opt/it's/k", "\"/opt/it's/k\""},
        {"/opt/100%/k", "/opt/100%%/k"},
        {"/opt/50% off/k", "\"/opt/50%% off/k\""},
        {"/opt/tab\tx/k", R"("/opt/tab\tx/k")"},
        {"/opt/line\nx/k", R"("/opt/line\nx/k")"},
        {"/opt/cr\rx/k", R"(/opt/cr\rx/k)"},
    };
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(desktop_exec_value(path), expected);
        EXPECT_EQ(parse_exec(desktop_exec_value(path)), just(path));
    }
}

TEST(DesktopExec, EveryReservedCharacterIsQuotedAndReadsBack) {
    for (char c : reserved) {
        std::string path = std::string("/opt/a") + c + "b/kestrix-deploy";
        SCOPED_TRACE(path);
        std::string value = desktop_exec_value(path);
        EXPECT_TRUE(value.starts_with('"') && value.ends_with('"')) << value;
        EXPECT_EQ(value.find('\n'), std::string::npos);
        EXPECT_EQ(parse_exec(value), just(path));
    }
}

TEST(DesktopEntry, FileText) {
    EXPECT_EQ(desktop_entry_text("/opt/my app/kestrix-deploy"),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=kestrix-deploy\n"
              "Exec=\"/opt/my app/kestrix-deploy\"\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
}

std::string user_database_home() {
    passwd* record = getpwuid(getuid());
    return record && record->pw_dir ? record->pw_dir : "";
}

TEST(HomeDirectory, HomeWhenSetAndNotEmptyElseTheUserDatabase) {
    const char* saved = std::getenv("HOME");
    std::optional<std::string> original = saved ? std::optional<std::string>(saved) : std::nullopt;
    setenv("HOME", "/somewhere/else", 1);
    EXPECT_EQ(home_directory(), "/somewhere/else");
    setenv("HOME", "", 1);
    EXPECT_EQ(home_directory(), user_database_home());
    unsetenv("HOME");
    EXPECT_EQ(home_directory(), user_database_home());
    if (original) setenv("HOME", original->c_str(), 1);
}

// ---- Real runs. The settings say no dialogue; the stand-in service just exits. ----

std::string settings_with(const char* wish) {
    return std::string("port: 9527\nis_auto_launch: ") + wish + "\ninteractive: false\n";
}

void prepare(ProgramDir& program, const char* stored_wish) {
    write_file(program.path("deploy-config.yml"), settings_with(stored_wish));
    place_service(program, "exit 0\n");
}

std::string entry_of(const std::string& home) {
    return home + "/.config/autostart/kestrix-deploy.desktop";
}

std::string canonical(const std::string& path) {
    return std::filesystem::canonical(path);
}

mode_t mode_of(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

ino_t inode_of(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

mode_t current_umask() {
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

TEST(StartAtLogin, MissingEntryIsCreatedForThisProgramByDefault) {
    ProgramDir program;
    prepare(program, "null");
    RunResult run = program.run({});
    ASSERT_EQ(run.status, 0) << run.err;
    std::string binary = canonical(program.binary());
    EXPECT_TRUE(contains(run.out, "INFO] 自启执行文件: " + binary + "\n")) << run.out;
    EXPECT_FALSE(contains(run.out, "开机启动")) << run.out;

    std::string entry = entry_of(program.home());
    EXPECT_EQ(read_file(entry), desktop_entry_text(binary));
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
        std::string value = text.substr(exec + 6, text.find('\n', exec + 1) - exec - 6);
        EXPECT_EQ(parse_exec(value), just(canonical(program.binary()))) << value;
    }
}

TEST(StartAtLogin, ExistingEntryIsLeftAsItIsEvenForAnotherProgram) {
    ProgramDir program;
    prepare(program, "null");
    std::string entry = entry_of(program.home());
    std::filesystem::create_directories(program.home() + "/.config/autostart");
    const std::string other = "[Desktop Entry]\nType=Application\nName=x\nExec=/elsewhere/old\n";
    write_file(entry, other);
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
    prepare(program, "true");
    std::string entry = entry_of(program.home());
    std::filesystem::create_directories(program.home() + "/.config/autostart");
    write_file(entry, desktop_entry_text(program.binary()));

    RunResult first = program.run({"-a", "false"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_TRUE(contains(first.out, "INFO] 取消开机启动成功\n")) << first.out;
    EXPECT_FALSE(path_exists(entry));
    EXPECT_EQ(program.settings(), settings_with("false"));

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
    EXPECT_FALSE(path_exists(program.home() + "/.config"));
    EXPECT_EQ(program.settings(), settings_with("false"));
}

TEST(StartAtLogin, EmptyOrMissingHomeFallsBackToTheUserDatabase) {
    // Only the harmless direction is tried: no entry wanted, while the real home has none.
    std::string real_home = user_database_home();
    ASSERT_FALSE(real_home.empty());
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
        EXPECT_TRUE(contains(run.out, "INFO] 已经取消开机启动\n")) << run.out;
        EXPECT_EQ(read_file(decoy), "decoy");
    }
}

}  // namespace
