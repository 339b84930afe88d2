// The start-at-login entry: how its Exec value is written and where it lies.
#include "host/autostart.h"

#include "environment.h"
#include "program_dir.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>

namespace {

// Outside double quotes parse_exec refuses these, except for the space and the double quote, which
// its earlier branches take as the end of an argument and the start of a quoted part.
constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";

// A reader's side of the Desktop Entry rules, kept apart from the writer on purpose: the
// string-value escapes are undone first, then the Exec quoting, then the "%%" field code.
// Nothing when the value is malformed or holds any other field code.
std::optional<std::vector<std::string>> parse_exec(std::string_view raw) {
    // First pass, the string-value escapes. In "/opt/\\$HOME/k" the two backslashes become one
    // here, the second pass then reads backslash and dollar inside the quotes as a plain dollar,
    // and the argument is /opt/$HOME/k. Swapping the passes would refuse that value or read it
    // differently.
    std::string value;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\') {
            value += raw[i];
            continue;
        }
        // Stepping on here also consumes the escaped character, so the second of two backslashes
        // is not taken for the start of another escape. A backslash with nothing after it is
        // malformed.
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
    // in_argument is kept apart from current being empty: a pair of quotes with nothing between
    // them is still an argument, while several spaces in a row add none.
    bool in_argument = false, quoted = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\') {
                // Inside quotes a backslash may stand only before a double quote, a backtick, a
                // dollar sign or another backslash; before anything else, or at the end, the value
                // is malformed.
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
            // A quote may also open in the middle of an argument, and the parts join: a"b c"d
            // reads as the single argument ab cd.
            quoted = in_argument = true;
        } else if (reserved.find(c) != std::string_view::npos) {
            return std::nullopt;  // reserved characters must be quoted
        } else {
            current += c;
            in_argument = true;
        }
    }
    if (quoted) return std::nullopt;
    // The last argument has no space after it to push it, so it is pushed here.
    if (in_argument) args.push_back(current);
    // Field codes are undone last, on each finished argument: 100%% becomes 100%, while a single
    // percent sign, at the end or before another character, makes the whole value malformed.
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

// The expected reading is one argument holding the whole path. A malformed value gives an empty
// optional, which never equals this list, so it fails the comparison too.
std::vector<std::string> just(const std::string& path) {
    return {path};
}

// Each path is checked against the exact text and by reading it back. In the raw strings \t, \n
// and \r are a backslash and a letter. Tab and newline are reserved and so quoted as well; a
// carriage return is not, and its value stays without quotes.
TEST(DesktopExec, QuotedAndEscapedByTheDesktopEntryRules) {
    const std::pair<std::string, std::string> cases[] = {
        {"/opt/kestrix/kestrix-deploy", "/opt/kestrix/kestrix-deploy"},
        {"/opt/中文/kestrix-deploy", "/opt/中文/kestrix-deploy"},
        {"/opt/a=b,c/k", "/opt/a=b,c/k"},
        {"/opt/my app/k", "\"/opt/my app/k\""},
        {"/opt/my \"odd\" $HOME dir/k", R"("/opt/my \\"odd\\" \\$HOME dir/k")"},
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
        // A raw newline would end the Exec line early in the entry file, so it has to appear as an
        // escape.
        EXPECT_EQ(value.find('\n'), std::string::npos);
        EXPECT_EQ(parse_exec(value), just(path));
    }
}

// Compares the whole file, line order and final newline included; the space in the path shows that
// Exec goes through the quoting.
TEST(DesktopEntry, FileText) {
    EXPECT_EQ(desktop_entry_text("/opt/my app/kestrix-deploy"),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=kestrix-deploy\n"
              "Exec=\"/opt/my app/kestrix-deploy\"\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
}

TEST(HomeDirectory, HomeWhenSetAndNotEmptyElseTheOneInEtcPasswd) {
    const passwd* record = getpwuid(getuid());
    ASSERT_NE(record, nullptr) << "this test wants a user of /etc/passwd";
    // Copied at once, because the record lies in static storage that a later user lookup may
    // overwrite.
    const std::string listed = record->pw_dir;
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {"/somewhere/else", "/somewhere/else"},
        {"", listed},
        {std::nullopt, listed},
    };
    // An empty HOME and an unset one are separate cases, and both must fall back to the listed
    // home.
    for (const auto& [home, expected] : cases) {
        ScopedEnvironment set(EnvironmentChanges{{"HOME", home}});
        EXPECT_EQ(home_directory(), expected) << home.value_or("(unset)");
    }
}

TEST(HomeDirectory, TheFirstEntryOfTheUserIdInAPasswdFile) {
    const std::string long_gecos(20000, 'g');  // longer than a first buffer holds
    struct Case {
        const char* name;
        std::string text;
        uid_t uid;
        std::optional<std::string> home;
    };
    // Several texts hold a decoy that a looser reader would pick: the "-me" line carries ID 1000
    // with the home /nis, and 10000 begins with the wanted 1000.
    const Case cases[] = {
        {"found", "root:x:0:0:root:/root:/bin/sh\nme:x:1000:1000:Me:/home/me:/bin/bash\n", 1000,
         "/home/me"},
        {"first of two", "a:x:1000:1000::/home/a:/bin/sh\nb:x:1000:1000::/home/b:/bin/sh\n", 1000,
         "/home/a"},
        {"not listed", "root:x:0:0:root:/root:/bin/sh\n", 4242, std::nullopt},
        {"empty home", "me:x:1000:1000:Me::/bin/sh\n", 1000, std::nullopt},
        {"no shell, no final newline", "me:x:1000:1000:Me:/home/me:", 1000, "/home/me"},
        {"NIS lines passed over", "+::0:0:::\n-me::1000:1000::/nis:\nme:x:1000:1000::/home/me:\n",
         1000, "/home/me"},
        {"malformed lines passed over",
         "garbage\nx:x:notanumber:0::/bad:/bin/sh\n\nme:x:1000:1000::/home/me:/bin/sh\n", 1000,
         "/home/me"},
        {"a long entry", "a:x:1:1:" + long_gecos + ":/home/a:/bin/sh\nme:x:1000:1000::/home/me:\n",
         1000, "/home/me"},
        {"the long entry itself", "me:x:1000:1000:" + long_gecos + ":/home/me:/bin/sh\n", 1000,
         "/home/me"},
        {"another ID that begins alike", "me:x:10000:1000::/home/other:\n", 1000, std::nullopt},
        {"empty file", "", 0, std::nullopt},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same path is used in each round, so an answer remembered from an earlier one would
        // fail here.
        write_file(dir / "passwd", c.text);
        EXPECT_EQ(passwd_home(dir / "passwd", c.uid), c.home);
    }
    // A file that cannot be opened gives the same answer as one without the entry.
    EXPECT_EQ(passwd_home(dir / "missing", 0), std::nullopt);
}

}  // namespace
