/*
 * Tests the command line from the words typed to the result and the printed text. Each case goes
 * through parse, which calls parse_args with string streams and returns what it gave along with
 * both outputs. Accepted lines must yield Args and print nothing; rejected ones must yield status
 * 2 and write only to the error stream; help and version must yield 0 and are compared as whole
 * texts.
 */
#include "run/cli.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

struct Parsed {
    ParseResult result;
    std::string out, err;
};

Parsed parse(std::vector<std::string> words) {
    // parse_args expects the program's path in front, so the cases list only what follows it.
    // `words` is a copy, which leaves the tables untouched.
    words.insert(words.begin(), "kestrix-deploy");
    std::ostringstream out, err;
    ParseResult result = parse_args(words, out, err);
    return {result, out.str(), err.str()};
}

struct AcceptedCase {
    std::vector<std::string> words;
    std::optional<std::uint16_t> port;
    std::optional<bool> auto_launch;
    bool interactive;
};

TEST(CommandLine, AcceptsTheDocumentedForms) {
    // A nullopt column means that the option was not given and must stay unset in Args: no default
    // is filled in at this stage, not even for the port.
    const AcceptedCase cases[] = {
        {{}, std::nullopt, std::nullopt, false},
        {{"--port", "0"}, 0, std::nullopt, false},
        {{"--port", "65535"}, 65535, std::nullopt, false},
        {{"-p", "+8080"}, 8080, std::nullopt, false},
        {{"--port=8080"}, 8080, std::nullopt, false},
        {{"-p", "010"}, 10, std::nullopt, false},  // decimal, not octal
        {{"--auto-launch", "true"}, std::nullopt, true, false},
        {{"-a", "false"}, std::nullopt, false, false},
        {{"--auto-launch=false"}, std::nullopt, false, false},
        {{"-i"}, std::nullopt, std::nullopt, true},
        {{"-p", "00000000000000008080"}, 8080, std::nullopt, false},  // any number of digits
        {{"--port=-0"}, 0, std::nullopt, false},
        {{"--interactive", "-p", "1", "-a", "true"}, 1, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        Parsed parsed = parse(c.words);
        // ASSERT rather than EXPECT, because std::get below would throw if the variant held a
        // status.
        ASSERT_TRUE(std::holds_alternative<Args>(parsed.result)) << parsed.err;
        const Args& args = std::get<Args>(parsed.result);
        EXPECT_EQ(args.port, c.port);
        EXPECT_EQ(args.auto_launch, c.auto_launch);
        EXPECT_EQ(args.interactive, c.interactive);
        EXPECT_EQ(parsed.out + parsed.err, "");
    }
}

TEST(CommandLine, RejectsWithStatusTwoAndAHint) {
    // The port rows stand on both sides of the range: 65536 is one too many, also behind leading
    // zeros, and -1 one too few. The rows with "=" are flags, which take no value, whatever the
    // value says.
    const std::vector<std::vector<std::string>> cases = {
        {"--port", "65536"},
        {"--port", "-1"},
        {"--port", "abc"},
        {"--port", " 80"},
        {"--port", "0x10"},
        {"--port", ""},
        {"--port"},
        {"--auto-launch", "yes"},
        {"--auto-launch", "1"},
        {"-a", "False"},
        {"--auto-launch"},
        {"--interactive=true"},
        {"--bogus"},
        {"positional"},
        {"-p", "99999999999999999999"},
        {"--version=false"},
        {"--version=0"},
        {"--version=no"},
        {"--help=false"},
        {"--interactive=0"},
        {"-p", "000000000000000065536"},
        {"-V=false"},
        {"-h=0"},
    };
    for (const auto& words : cases) {
        SCOPED_TRACE(testing::PrintToString(words));
        Parsed parsed = parse(words);
        ASSERT_TRUE(std::holds_alternative<int>(parsed.result));
        // The number is written out instead of exit_usage, so a change to that constant fails
        // here.
        EXPECT_EQ(std::get<int>(parsed.result), 2);
        EXPECT_EQ(parsed.out, "");
        EXPECT_NE(parsed.err.find("--help"), std::string::npos) << parsed.err;
    }
}

TEST(CommandLine, AFlagGivenAValueIsRefusedAsWritten) {
    const std::pair<const char*, const char*> cases[] = {
        {"--interactive=true", "--interactive"},
        {"-i=1", "-i"},
        {"--help=false", "--help"},
        {"-h=0", "-h"},
        {"--version=no", "--version"},
        {"-V=0", "-V"},
    };
    for (const auto& [word, flag] : cases) {
        // The valid "-p 1" in front shows that the scan goes on past other options. The message
        // must name the flag in the form typed, without its value: "-i=1" gives '-i', not
        // '--interactive'.
        Parsed parsed = parse({"-p", "1", word});
        EXPECT_EQ(parsed.err, std::string("error: the flag '") + flag +
                                  "' takes no value\n\nUsage: kestrix-deploy [OPTIONS]\n\nFor "
                                  "more information, try '--help'.\n");
    }
}

TEST(CommandLine, HelpListsTheOptionsInOrder) {
    Parsed parsed = parse({"--help"});
    EXPECT_EQ(std::get<int>(parsed.result), 0);
    // Compared in full, so a new option, another default port or a longer left part, which moves
    // the whole text column, must be followed here.
    EXPECT_EQ(parsed.out,
              "Kestrix 的后端配置项\n"
              "\n"
              "Usage: kestrix-deploy [OPTIONS]\n"
              "\n"
              "Options:\n"
              "  -p, --port <PORT>                端口号, 默认 9527\n"
              "  -a, --auto-launch <AUTO_LAUNCH>  是否开机自启, 默认自启\n"
              "  -i, --interactive                交互式安装\n"
              "  -h, --help                       Print help information\n"
              "  -V, --version                    Print version information\n");
    // std::get throws if the parse returned Args, so an accepted "-h" would fail the test too.
    EXPECT_EQ(std::get<int>(parse({"-h"}).result), 0);
}

TEST(CommandLine, VersionPrintsNameAndVersion) {
    for (const char* flag : {"--version", "-V"}) {
        Parsed parsed = parse({flag});
        EXPECT_EQ(std::get<int>(parsed.result), 0);
        // The version is spelled out, so this line has to change together with program_version.
        EXPECT_EQ(parsed.out, "kestrix-deploy 1.1.5\n");
    }
}

}  // namespace
