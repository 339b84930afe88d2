// The dialogue typed through on a pseudo-terminal against the built installer.
#include "dialogue/dialogue.h"

#include "dialogue_driver.h"
#include "file_facts.h"
#include "held_port.h"
#include "program_dir.h"
#include "pty_session.h"
#include "service_script.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>
#include <thread>

namespace {

const std::string first_run_settings = settings_file(default_port, std::nullopt, true);

// --- On a pseudo-terminal, first runs of the built installer --------------------------------

bool in_raw_mode(const PtySession& session) {
    return (session.mode().c_lflag & (ICANON | ECHO)) == 0;
}

// The terminal is as it was before the program started (ICANON and ECHO on among the rest).
void expect_mode_restored(const PtySession& session) {
    termios now = session.mode(), before = session.initial_mode();
    EXPECT_EQ(now.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
    EXPECT_EQ(now.c_lflag, before.c_lflag);
    EXPECT_EQ(now.c_iflag, before.c_iflag);
}

TEST(Dialogue, AnEmptyAnswerIsTheDefaultPortWhenFreeAndRejectedWhenTaken) {
    if (!is_port_free(default_port))
        GTEST_SKIP() << "port " << default_port << " is in use on this machine";
    {
        ProgramDir program;
        auto session = start_dialogue(program);
        ASSERT_TRUE(session->wait_for(port_question)) << session->output();
        ino_t before = inode_of(program.path("deploy-config.yml"));
        session->send(key_enter);
        if (!session->wait_for(auto_launch_question)) {
            if (!is_port_free(default_port))
                GTEST_SKIP() << "port " << default_port << " was taken meanwhile";
            FAIL() << session->output();
        }
        EXPECT_EQ(program.settings(), first_run_settings);
        EXPECT_EQ(inode_of(program.path("deploy-config.yml")), before);  // unchanged port: no write
        ASSERT_TRUE(answer_auto_launch(*session, key_enter)) << session->output();
        EXPECT_NE(session->output().find(expected_summary(default_port, true)), std::string::npos)
            << session->output();
        EXPECT_EQ(program.settings(), settings_file(default_port, true, true));
        session->send(key_enter);
        ASSERT_TRUE(session->wait_for(confirmed_text)) << session->output();
        expect_run_completes_after_dialogue(*session, key_enter, &program);
    }
    HeldPort holder(HeldPort::Kind::tcp_listener, "127.0.0.1", default_port);
    if (!holder.held()) GTEST_SKIP() << "port " << default_port << " was taken meanwhile";
    ProgramDir program;
    auto session = start_dialogue(program);
    ASSERT_TRUE(session->wait_for(port_question)) << session->output();
    session->send(key_enter);
    ASSERT_TRUE(session->wait_for("端口: 9527 已被占用, 请更换其他端口")) << session->output();
    std::uint16_t port = unused_port();
    ASSERT_TRUE(answer_port(*session, std::to_string(port))) << session->output();
    EXPECT_EQ(program.settings(),
              "port: " + std::to_string(port) + "\nis_auto_launch: null\ninteractive: true\n");
}

TEST(Dialogue, APlusSignAndLeadingZerosGiveThePortStoredBeforeTheSecondPrompt) {
    for (const char* prefix : {"+", "0"}) {
        ProgramDir program;
        std::uint16_t port = unused_port();
        auto session = start_dialogue(program);
        ASSERT_TRUE(answer_port(*session, prefix + std::to_string(port))) << session->output();
        EXPECT_EQ(program.settings(),
                  "port: " + std::to_string(port) + "\nis_auto_launch: null\ninteractive: true\n");
        ASSERT_TRUE(answer_auto_launch(*session, key_enter)) << session->output();
        EXPECT_NE(session->output().find(expected_summary(port, true)), std::string::npos)
            << session->output();
    }
}

TEST(Dialogue, APortHeldByAUdpSocketIsTaken) {
    HeldPort udp(HeldPort::Kind::udp, "127.0.0.1");
    ASSERT_TRUE(udp.held());
    ProgramDir program;
    auto session = start_dialogue(program);
    ASSERT_TRUE(session->wait_for(port_question)) << session->output();
    session->send(std::to_string(udp.port()) + key_enter);
    EXPECT_TRUE(
        session->wait_for("端口: " + std::to_string(udp.port()) + " 已被占用, 请更换其他端口"))
        << session->output();
}

TEST(Dialogue, MalformedAnswersAreRejectedAndTheTypedTextIsKept) {
    ProgramDir program;
    auto session = start_dialogue(program);
    ASSERT_TRUE(session->wait_for(port_question)) << session->output();
    for (const char* answer :
         {" 8080", "8080 ", "-1", "65536", "abc", "+", "++80", "0x50", "８０", "80 80"}) {
        std::size_t mark = session->output().size();
        session->send(std::string(key_ctrl_u) + answer + key_enter);
        EXPECT_TRUE(session->wait_for("端口号输入有误", 10000, mark)) << '"' << answer << '"';
    }
    // "a" + port is refused; removing the "a" that is still there makes it the port.
    std::uint16_t port = unused_port();
    std::size_t mark = session->output().size();
    session->send(std::string(key_ctrl_u) + "a" + std::to_string(port) + key_enter);
    ASSERT_TRUE(session->wait_for("端口号输入有误", 10000, mark)) << session->output();
    session->send(std::string("\x1b[H\x1b[3~") + key_enter);
    ASSERT_TRUE(session->wait_for(auto_launch_question)) << session->output();
    EXPECT_EQ(program.settings(),
              "port: " + std::to_string(port) + "\nis_auto_launch: null\ninteractive: true\n");
}

TEST(Dialogue, UpAndDownWrapAroundTheList) {
    struct Case {
        std::string keys;
        bool auto_launch;
    };
    const Case cases[] = {
        {std::string(key_up) + key_enter, false},              // Up on 是 highlights 否
        {std::string(key_down) + key_down + key_enter, true},  // Down on 否 highlights 是
    };
    for (const auto& c : cases) {
        ProgramDir program;
        std::uint16_t port = unused_port();
        auto session = start_dialogue(program);
        ASSERT_TRUE(answer_port(*session, std::to_string(port))) << session->output();
        ASSERT_TRUE(answer_auto_launch(*session, c.keys)) << session->output();
        EXPECT_NE(session->output().find(expected_summary(port, c.auto_launch)), std::string::npos)
            << session->output();
    }
}

TEST(Dialogue, EnterIsIgnoredWhileTheFilterListsNothing) {
    ProgramDir program;
    std::uint16_t port = unused_port();
    auto session = start_dialogue(program);
    ASSERT_TRUE(answer_port(*session, std::to_string(port))) << session->output();
    // Had the first Enter chosen anything, the rest would go to the confirmation line.
    ASSERT_TRUE(answer_auto_launch(*session, std::string("x") + key_enter + "\x7f否" + key_enter))
        << session->output();
    EXPECT_NE(session->output().find(expected_summary(port, false)), std::string::npos)
        << session->output();
}

TEST(Dialogue, NoIsStoredBeforeTheSummaryAndStaysWhenCtrlCEndsTheConfirmation) {
    ProgramDir program;
    std::uint16_t port = unused_port();
    auto session = start_dialogue(program);
    ASSERT_TRUE(answer_port(*session, std::to_string(port))) << session->output();
    ASSERT_TRUE(answer_auto_launch(*session, std::string(key_up) + key_enter)) << session->output();
    std::string stored =
        "port: " + std::to_string(port) + "\nis_auto_launch: false\ninteractive: true\n";
    EXPECT_EQ(program.settings(), stored);
    session->send(key_ctrl_c);  // the terminal is in its normal mode again: an interrupt
    EXPECT_EQ(session->wait_exit(), 128 + SIGINT);
    EXPECT_EQ(program.settings(), stored);
    expect_mode_restored(*session);
}

// Needs the real start-at-login step; the placeholder leaves entries alone.
TEST(Dialogue, NoRemovesAnExistingStartAtLoginEntryBeforeTheSummary) {
    ProgramDir program;
    std::string autostart = program.home() + "/.config/autostart";
    std::filesystem::create_directories(autostart);
    std::string entry = autostart + "/kestrix-deploy.desktop";
    write_file(entry, "[Desktop Entry]\nType=Application\nExec=/elsewhere/kestrix-deploy\n");
    std::uint16_t port = unused_port();
    auto session = start_dialogue(program);
    ASSERT_TRUE(answer_port(*session, std::to_string(port))) << session->output();
    EXPECT_TRUE(path_exists(entry));
    ASSERT_TRUE(answer_auto_launch(*session, std::string(key_up) + key_enter)) << session->output();
    EXPECT_FALSE(path_exists(entry));
    session->send(key_ctrl_c);
    EXPECT_EQ(session->wait_exit(), 128 + SIGINT);
    EXPECT_FALSE(path_exists(entry));
}

// Also in the plain form of a TERM=dumb terminal, where the terminal itself reads the line, and
// there on a terminal whose extended input processing was turned off (stty -iexten).
TEST(Dialogue, EscOrCtrlCInEitherPromptStopsTheRunAndRestoresTheTerminal) {
    struct Case {
        bool in_list;
        const char* key;
        bool dumb;
        bool iexten_off = false;
    };
    std::vector<Case> cases;
    for (bool dumb : {false, true})
        for (bool in_list : {false, true})
            for (const char* key : {key_esc, key_ctrl_c}) cases.push_back({in_list, key, dumb});
    for (const char* key : {key_esc, key_ctrl_c}) cases.push_back({false, key, true, true});
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.dumb ? "TERM=dumb, " : "") + (c.iexten_off ? "-iexten, " : "") +
                     (c.in_list ? "list prompt, " : "port prompt, ") +
                     (c.key == key_esc ? "Esc" : "Ctrl+C"));
        ProgramDir program;
        if (c.dumb) program.env["TERM"] = "dumb";
        std::uint16_t port = unused_port();
        std::unique_ptr<PtySession> session;
        if (c.iexten_off) {
            place_service(program, "exit 0\n");
            PtyOptions options;
            options.cwd = program.work();
            std::string command = "stty -iexten; exec";
            for (const std::string& word : program.command({})) {
                command += ' ';
                command += shell_quoted(word);
            }
            session = std::make_unique<PtySession>(
                std::vector<std::string>{"/bin/sh", "-c", command}, program.environment(), options);
        } else {
            session = start_dialogue(program);
        }
        ASSERT_TRUE(session->wait_for(port_question)) << session->output();
        if (c.in_list) {
            ASSERT_TRUE(answer_port(*session, std::to_string(port))) << session->output();
        }
        if (!c.dumb) {
            EXPECT_TRUE(in_raw_mode(*session));
        }
        if (c.dumb) session->send("80");  // part of a line: the key ends it, and the prompt
        session->send(c.key);
        EXPECT_EQ(session->wait_exit(), 101) << session->output();
        EXPECT_NE(session->output().find("出现错误，请重试"), std::string::npos)
            << session->output();
        if (c.iexten_off)  // as stty left it
            EXPECT_EQ(session->mode().c_lflag, session->initial_mode().c_lflag & ~IEXTEN);
        else
            expect_mode_restored(*session);
        EXPECT_EQ(program.settings(), c.in_list ? "port: " + std::to_string(port) +
                                                      "\nis_auto_launch: null\ninteractive: true\n"
                                                : first_run_settings);
    }
}

TEST(Dialogue, TerminatingSignalsMidPromptRestoreTheTerminal) {
    struct Case {
        bool in_list;
        int signal_number;
    };
    for (const Case c : {Case{false, SIGTERM}, Case{true, SIGHUP}}) {
        ProgramDir program;
        auto session = start_dialogue(program);
        ASSERT_TRUE(session->wait_for(port_question)) << session->output();
        if (c.in_list) {
            ASSERT_TRUE(answer_port(*session, std::to_string(unused_port()))) << session->output();
        }
        EXPECT_TRUE(in_raw_mode(*session));
        kill(session->pid(), c.signal_number);
        EXPECT_EQ(session->wait_exit(), 128 + c.signal_number);
        expect_mode_restored(*session);
    }
}

// Stopped from outside during a prompt (kill -TSTP; Ctrl+Z itself arrives as a key) and brought
// back with fg: the shell put its own mode on the terminal meanwhile, and the prompt reads key by
// key again, unechoed, with Ctrl+C a key. (The shell's line editor also reads unechoed key by key,
// but leaves the terminal's signal keys on.)
TEST(Dialogue, ContinuedAfterAStopThePromptIsInRawModeAgain) {
    auto in_prompt_mode = [](const PtySession& terminal) {
        return (terminal.mode().c_lflag & (ICANON | ECHO | ISIG)) == 0;
    };
    ProgramDir program;
    place_service(program, "exit 0\n");
    ShellSession shell(program.environment(), program.work());
    PtySession& terminal = shell.terminal();
    ASSERT_TRUE(shell.wait_for_prompt(0)) << terminal.output();
    shell.run(program.command({}));
    ASSERT_TRUE(terminal.wait_for(port_question)) << terminal.output();
    std::vector<pid_t> installer = children_of(terminal.pid());
    ASSERT_EQ(installer.size(), 1u);
    EXPECT_TRUE(in_prompt_mode(terminal));

    std::size_t mark = terminal.output().size();
    kill(installer[0], SIGTSTP);
    ASSERT_TRUE(shell.wait_for_prompt(mark)) << terminal.output();
    EXPECT_FALSE(in_prompt_mode(terminal));
    mark = terminal.output().size();
    terminal.send("fg\r");
    EXPECT_TRUE(wait_until([&] { return in_prompt_mode(terminal); })) << terminal.output();
    // Asked again below what the shell wrote, before any key.
    EXPECT_TRUE(terminal.wait_for(port_question, 10000, mark)) << terminal.output();
    ASSERT_TRUE(answer_port(terminal, std::to_string(unused_port()))) << terminal.output();
    mark = terminal.output().size();
    terminal.send(key_esc);
    EXPECT_TRUE(shell.wait_for_prompt(mark)) << terminal.output();
}

TEST(Dialogue, PromptsUseTheTerminalWhileStandardInputIsAFile) {
    ProgramDir program;
    TempDir input;
    write_file(input / "answers", "from the file\n");
    PtyOptions options;
    options.input_file = input / "answers";
    std::uint16_t port = unused_port();
    auto session = start_dialogue(program, options);
    ASSERT_TRUE(answer_port(*session, std::to_string(port))) << session->output();
    ASSERT_TRUE(answer_auto_launch(*session, key_enter)) << session->output();
    // The confirmation takes the file's line, the closing prompt finds its end.
    ASSERT_TRUE(session->wait_for(confirmed_text)) << session->output();
    expect_run_completes_after_dialogue(*session, "", &program);
}

// `kestrix-deploy > run.out` on a terminal: the questions are asked where the keys come from
// (standard input, or the controlling terminal when that is a file too), the summary and the
// closing prompt with them, and the file holds only the log lines.
TEST(Dialogue, WithOutputToAFileTheDialogueIsOnTheTerminalItIsAnsweredOn) {
    for (bool input_from_file : {false, true}) {
        SCOPED_TRACE(input_from_file ? "input from a file" : "input from the terminal");
        ProgramDir program;
        TempDir scratch;
        PtyOptions options;
        options.output_file = scratch / "run.out";
        if (input_from_file) {
            write_file(scratch / "answers",
                       "\n");  // the confirmation; the closing prompt finds the end
            options.input_file = scratch / "answers";
        }
        std::uint16_t port = unused_port();
        auto session = start_dialogue(program, options);
        ASSERT_TRUE(answer_port(*session, std::to_string(port))) << session->output();
        ASSERT_TRUE(answer_auto_launch(*session, key_enter)) << session->output();
        if (!input_from_file) session->send(key_enter);
        expect_run_completes_after_dialogue(*session, input_from_file ? "" : key_enter, &program);
        EXPECT_NE(session->output().find(expected_summary(port, true)), std::string::npos)
            << session->output();

        std::string out = read_file(scratch / "run.out");
        EXPECT_TRUE(contains(out, "INFO] 启动成功\n")) << out;
        const std::regex log_line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d INFO\] [^\n]*\n)");
        EXPECT_EQ(std::regex_replace(out, log_line, ""), "") << out;
    }
}

// NO_COLOR: the prompts without colour, still redrawn in place. TERM=dumb: no colour and no
// cursor movement either; each prompt asks its question and reads a line in the terminal's own
// mode (which echoes it), again after a rejection; the list takes the line as its filter.
TEST(Dialogue, NoColorAndADumbTerminalGetPlainPrompts) {
    const std::regex style("\x1b\\[[0-9;]*m");
    {
        ProgramDir program;
        program.env["NO_COLOR"] = "1";
        program.env["TERM"] = "xterm";
        std::uint16_t port = unused_port();
        auto session = start_dialogue(program);
        ASSERT_TRUE(answer_port(*session, std::to_string(port))) << session->output();
        ASSERT_TRUE(answer_auto_launch(*session, std::string(key_up) + key_enter))
            << session->output();
        session->send(key_enter);
        expect_run_completes_after_dialogue(*session, key_enter, &program);
        EXPECT_FALSE(std::regex_search(session->output(), style)) << session->output();
        EXPECT_TRUE(contains(session->output(), "\x1b[J")) << session->output();  // redrawn
        EXPECT_TRUE(contains(session->output(), expected_summary(port, false)));
    }
    ProgramDir program;
    program.env["TERM"] = "dumb";
    std::uint16_t port = unused_port();
    auto session = start_dialogue(program);
    std::string question = std::string("? ") + port_question + " ";
    ASSERT_TRUE(session->wait_for(question)) << session->output();
    session->send("80 80\r");
    ASSERT_TRUE(session->wait_for("80 80\r\n✗ 端口号输入有误\r\n" + question)) << session->output();
    session->send(std::to_string(port) + "\r");
    ASSERT_TRUE(
        session->wait_for(std::string("? ") + auto_launch_question + "\r\n  是\r\n  否\r\n> "))
        << session->output();
    session->send("x\r");  // lists nothing: asked again
    ASSERT_TRUE(session->wait_for("x\r\n> ")) << session->output();
    session->send("否\r");
    ASSERT_TRUE(session->wait_for(expected_summary(port, false))) << session->output();
    session->send(key_enter);
    expect_run_completes_after_dialogue(*session, key_enter, &program);
    EXPECT_FALSE(contains(session->output(), "\x1b")) << session->output();
    EXPECT_EQ(program.settings(),
              "port: " + std::to_string(port) + "\nis_auto_launch: false\ninteractive: false\n");
}

// TERM=dumb, from an interactive shell: a cursor key at a plain prompt is dropped whole (its Esc
// does not cancel, nor is the rest of it left for the shell), and the typed text around it is the
// answer; Ctrl+Z stops the program, the line typed before it is dropped, and after fg the
// question is asked again.
TEST(Dialogue, APlainPromptDropsCursorKeysAndAsksAgainAfterCtrlZ) {
    ProgramDir program;
    program.env["TERM"] = "dumb";
    place_service(program, "exit 0\n");
    ShellSession shell(program.environment(), program.work());
    PtySession& terminal = shell.terminal();
    ASSERT_TRUE(shell.wait_for_prompt(0)) << terminal.output();
    shell.run(program.command({}));
    const std::string question = std::string("? ") + port_question + " ";
    ASSERT_TRUE(terminal.wait_for(question)) << terminal.output();

    std::size_t mark = terminal.output().size();
    terminal.send("12\x1a");
    ASSERT_TRUE(shell.wait_for_prompt(mark)) << terminal.output();
    mark = terminal.output().size();
    terminal.send("fg\r");
    ASSERT_TRUE(terminal.wait_for(question, 10000, mark)) << terminal.output();

    std::string port = std::to_string(unused_port());
    terminal.send(port.substr(0, 2) + "\x1b[D\x1bOD" + port.substr(2) + key_enter);
    const std::string list = std::string("? ") + auto_launch_question + "\r\n  是\r\n  否\r\n> ";
    ASSERT_TRUE(terminal.wait_for(list)) << terminal.output();
    EXPECT_EQ(program.settings(), "port: " + port + "\nis_auto_launch: null\ninteractive: true\n");

    mark = terminal.output().size();
    terminal.send("\x1a");
    ASSERT_TRUE(shell.wait_for_prompt(mark)) << terminal.output();
    mark = terminal.output().size();
    terminal.send("fg\r");
    ASSERT_TRUE(terminal.wait_for(list, 10000, mark)) << terminal.output();
    terminal.send(std::string(key_down) + "否" + key_enter);
    EXPECT_TRUE(
        terminal.wait_for(expected_summary(static_cast<std::uint16_t>(std::stoi(port)), false)))
        << terminal.output();
}

TEST(Dialogue, AnUnreadableConfirmationIsAFatalStop) {
    ProgramDir program;
    TempDir input;
    write_file(input / "answers", "\xff\n");  // not UTF-8
    PtyOptions options;
    options.input_file = input / "answers";
    auto session = start_dialogue(program, options);
    ASSERT_TRUE(answer_port(*session, std::to_string(unused_port()))) << session->output();
    ASSERT_TRUE(answer_auto_launch(*session, key_enter)) << session->output();
    EXPECT_EQ(session->wait_exit(), 101);
    EXPECT_NE(session->output().find("error: unable to read user input: "), std::string::npos)
        << session->output();
    EXPECT_EQ(session->output().find("确认完毕"), std::string::npos) << session->output();
}

// Keys typed faster than the prompts come: the port, the list's Enter and the summary's Enter in
// one write. The last arrives while the list reads key by key, as a CR, and still confirms.
TEST(Dialogue, AnEnterTypedAheadConfirmsTheSummary) {
    ProgramDir program;
    std::uint16_t port = unused_port();
    auto session = start_dialogue(program);
    ASSERT_TRUE(session->wait_for(port_question)) << session->output();
    session->send(std::to_string(port) + "\r\r\r");
    ASSERT_TRUE(session->wait_for(confirmed_text)) << session->output();
    EXPECT_TRUE(contains(session->output(), expected_summary(port, true))) << session->output();
    expect_run_completes_after_dialogue(*session, key_enter, &program);
}

// nohup sends standard output and error to nohup.out and standard input from an unreadable file,
// while the prompts are drawn on the terminal: the confirmation cannot be read, and the reason
// is shown on the terminal as well as in nohup.out.
TEST(Dialogue, UnderNohupAFailureIsShownOnTheTerminalToo) {
    ProgramDir program;
    place_service(program, "exit 0\n");
    PtyOptions options;
    options.cwd = program.work();
    std::vector<std::string> argv = program.command({});
    argv.insert(argv.begin(), "/usr/bin/nohup");
    PtySession session(argv, program.environment(), options);
    ASSERT_TRUE(answer_port(session, std::to_string(unused_port()))) << session.output();
    ASSERT_TRUE(answer_auto_launch(session, key_enter)) << session.output();
    EXPECT_EQ(session.wait_exit(), 101) << session.output();
    const std::string diagnostic = "kestrix-deploy: error: unable to read user input: ";
    EXPECT_TRUE(contains(session.output(), diagnostic)) << session.output();
    std::string nohup_out = read_file(program.work() + "/nohup.out");
    EXPECT_TRUE(contains(nohup_out, diagnostic)) << nohup_out;
}

// Input from /dev/null and output into a file: the prompts are drawn on the terminal through
// /dev/tty, and standard error is that same terminal, so the diagnostic is shown there once.
TEST(Dialogue, AFailureIsShownOnceWhereStandardErrorIsTheDialoguesTerminal) {
    ProgramDir program;
    PtyOptions options;
    options.cwd = program.work();
    std::string command = "exec";
    for (const std::string& word : program.command({"--interactive"})) {
        command += ' ';
        command += shell_quoted(word);
    }
    command += " </dev/null >out.txt";
    PtySession session({"/bin/sh", "-c", command}, program.environment(), options);
    ASSERT_TRUE(session.wait_for(port_question)) << session.output();
    session.send(key_esc);
    EXPECT_EQ(session.wait_exit(), 101) << session.output();
    const std::string diagnostic = "kestrix-deploy: 出现错误，请重试";
    std::string shown = session.output();
    std::size_t first = shown.find(diagnostic);
    ASSERT_NE(first, std::string::npos) << shown;
    EXPECT_EQ(shown.find(diagnostic, first + 1), std::string::npos) << shown;
}

// 3,000 wide characters pasted into the port prompt: taken in and drawn as a whole, not redrawn
// after each character (which writes the square of the paste's length to the terminal).
TEST(Dialogue, APasteIsDrawnOnceItIsTakenIn) {
    ProgramDir program;
    auto session = start_dialogue(program);
    ASSERT_TRUE(session->wait_for(port_question)) << session->output();
    std::size_t mark = session->output().size();
    std::string paste;
    for (int i = 0; i < 3000; ++i) paste += "中";
    // Written from another thread: the terminal's buffers fill while the program draws.
    std::thread typist([&] { session->send(paste + "\r"); });
    bool rejected = session->wait_for("端口号输入有误", 120000, mark);
    typist.join();
    ASSERT_TRUE(rejected) << session->output().size();
    std::size_t drawn = session->output().size() - mark;
    EXPECT_LT(drawn, 40 * paste.size()) << drawn;
    session->send(key_esc);
    EXPECT_EQ(session->wait_exit(), 101);
}

TEST(Dialogue, EndOfInputConfirms) {
    ProgramDir program;
    std::uint16_t port = unused_port();
    auto session = start_dialogue(program);
    ASSERT_TRUE(answer_port(*session, std::to_string(port))) << session->output();
    ASSERT_TRUE(answer_auto_launch(*session, key_enter)) << session->output();
    session->send(key_end_of_input);
    ASSERT_TRUE(session->wait_for(confirmed_text)) << session->output();
    expect_run_completes_after_dialogue(*session, key_end_of_input, &program);
}

// The stop says how to go on, in one line; doing what it says lets the next start through.
TEST(Dialogue, WithoutAnyTerminalThePromptFailsSayingHowToGoOn) {
    ProgramDir program;
    place_service(program, "exit 0\n");
    RunResult run = program.run({});  // no terminal on standard input, none to open
    EXPECT_EQ(run.status, 101);
    EXPECT_TRUE(run.err.starts_with("kestrix-deploy: 出现错误，请重试: no terminal: ")) << run.err;
    const std::string settings = program.path("deploy-config.yml");
    EXPECT_TRUE(
        run.err.ends_with("; run kestrix-deploy once in a terminal, or write `interactive: "
                          "false` into '" +
                          settings + "'\n"))
        << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(program.settings(), first_run_settings);

    write_file(settings, settings_file(settled_port(), std::nullopt, false));
    RunResult next = program.run({});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_TRUE(contains(next.out, "INFO] 启动成功\n")) << next.out;
}

}  // namespace
