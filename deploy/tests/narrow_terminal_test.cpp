// The prompts as a real terminal (tmux) shows them: on narrow terminals the typed text stays in
// view and the cursor stands right after it, however the prompt's wide characters wrap; a line
// that fills its last row exactly leaves no blank row below it; a signal that ends the program
// mid-prompt leaves the cursor below what the prompt drew; a window narrowed or widened has the
// prompt drawn again over its rewrapped rows.
#include "held_port.h"
#include "program_dir.h"
#include "pty_session.h"
#include "service_script.h"
#include "tmux.h"
#include "util/text_width.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <thread>

namespace {

// The rows' text run together, without blanks: wrapping leaves blanks at row ends.
std::string joined(const std::vector<std::string>& rows) {
    std::string text;
    for (const auto& row : rows)
        for (char c : row)
            if (c != ' ') text += c;
    return text;
}

TEST(NarrowTerminal, TypedTextAndCursorStayRightAtAnyWidth) {
    if (!Tmux::available()) GTEST_SKIP() << "tmux is not installed";
    const std::string question = "?请输入端口号?(默认使用9527)";
    for (int columns : {10, 11, 17, 18, 19, 20, 21, 22, 23, 24, 25, 33, 80}) {
        SCOPED_TRACE("columns " + std::to_string(columns));
        ProgramDir program;
        std::vector<std::string> environment = program.environment();
        environment.push_back("TERM=xterm");
        Tmux tmux(program.work() + "/tmux.socket");
        ASSERT_TRUE(tmux.start("exec " + script_running(environment, program.command({})),
                               program.work(), columns));
        ASSERT_TRUE(wait_until([&] { return contains(joined(tmux.screen()), "9527)"); }))
            << joined(tmux.screen());
        for (char key : std::string("8081")) {
            ASSERT_TRUE(tmux.command(std::string("send-keys -t test ") + key));
        }
        std::string want = question + "8081";
        std::vector<std::string> rows;
        ASSERT_TRUE(wait_until([&] {
            rows = tmux.screen();
            return joined(rows).find(want) != std::string::npos;
        })) << joined(rows);

        // The cursor stands in the cell after the last "1", on the row that holds it.
        std::size_t last_row = 0;
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (!rows[i].empty()) last_row = i;
        std::size_t end = display_width(rows[last_row]);
        std::size_t want_x = end == static_cast<std::size_t>(columns) ? 0 : end;
        std::size_t want_y = end == static_cast<std::size_t>(columns) ? last_row + 1 : last_row;
        EXPECT_EQ(tmux.cursor(),
                  std::make_pair(static_cast<int>(want_x), static_cast<int>(want_y)));
        EXPECT_TRUE(rows[last_row].ends_with("1")) << rows[last_row];
    }
}

// The installer of a fresh program directory in a tmux window `columns` wide, started by
// `script_around(command)`; the screen's first row that begins with `text`.
class InstallerOnScreen {
public:
    InstallerOnScreen(int columns, const std::function<std::string(const std::string&)>& around)
        : tmux_(program_.work() + "/tmux.socket") {
        place_service(program_, "exit 0\n");
        std::vector<std::string> environment = program_.environment();
        environment.push_back("TERM=xterm");
        started_ = tmux_.start(around(script_running(environment, program_.command({}))),
                               program_.work(), columns);
    }
    bool started() const { return started_; }
    Tmux& tmux() { return tmux_; }

    // Types `text` literally, then the named keys (tmux's names: Enter, C-u).
    void type(const std::string& text, const std::string& keys = "") {
        if (!text.empty()) (void)tmux_.command("send-keys -t test -l " + shell_quoted(text));
        if (!keys.empty()) (void)tmux_.command("send-keys -t test " + keys);
    }
    // Waits for a row that begins with `text`; its index, or -1.
    int row_starting(const std::string& text) {
        int found = -1;
        wait_until([&] {
            rows_ = tmux_.screen();
            for (std::size_t i = 0; i < rows_.size(); ++i)
                if (rows_[i].starts_with(text)) found = static_cast<int>(i);
            return found >= 0;
        });
        return found;
    }
    // The screen as row_starting last saw it, one row a line.
    std::string screen() const {
        std::string text;
        for (const auto& row : rows_) text += row + "\n";
        return text;
    }
    const std::vector<std::string>& rows() const { return rows_; }

private:
    ProgramDir program_;
    Tmux tmux_;
    bool started_ = false;
    std::vector<std::string> rows_;
};

const std::string port_question_row = "? 请输入端口号? (默认使用 9527)";

// The port answer and its rejection, each exactly as wide as what is left of the question's row:
// the rejection stands on the row right below, and so does the next prompt after the answer.
TEST(TerminalScreen, AnAnswerThatFillsItsLastRowLeavesNoBlankRowBelow) {
    if (!Tmux::available()) GTEST_SKIP() << "tmux is not installed";
    std::string port = std::to_string(unused_port());
    int columns = static_cast<int>(display_width(port_question_row) + 1 + port.size());
    InstallerOnScreen screen(columns, [](const std::string& command) { return "exec " + command; });
    ASSERT_TRUE(screen.started());
    ASSERT_EQ(screen.row_starting(port_question_row), 0) << screen.screen();

    std::string malformed(port.size(), '9');
    malformed[0] = 'x';
    screen.type(malformed, "Enter");
    int rejection = screen.row_starting("✗ 端口号输入有误");
    ASSERT_GE(rejection, 0) << screen.screen();
    EXPECT_EQ(screen.rows()[0], port_question_row + " " + malformed) << screen.screen();
    EXPECT_EQ(rejection, 1) << screen.screen();

    screen.type("", "C-u");
    screen.type(port, "Enter");
    int next = screen.row_starting("? 是否开机自启");
    ASSERT_GE(next, 0) << screen.screen();
    EXPECT_EQ(screen.rows()[0], port_question_row + " " + port) << screen.screen();
    EXPECT_EQ(next, 1) << screen.screen();
}

// SIGTERM while the list prompt waits: the program ends, and what the shell writes next comes
// below the prompt, which stays whole on the screen.
TEST(TerminalScreen, ATerminatingSignalLeavesTheCursorBelowThePrompt) {
    if (!Tmux::available()) GTEST_SKIP() << "tmux is not installed";
    InstallerOnScreen screen(80, [](const std::string& command) {
        return command + "; echo \"ended $?\"; exec sleep 60";
    });
    ASSERT_TRUE(screen.started());
    ASSERT_EQ(screen.row_starting(port_question_row), 0) << screen.screen();
    screen.type(std::to_string(unused_port()), "Enter");
    const std::string help = "↑↓ 移动, 回车确定 ✅, 输入以筛选";
    int help_row = screen.row_starting(help);
    ASSERT_EQ(help_row, 4) << screen.screen();  // the answer, the question, 是, 否, the help

    std::vector<pid_t> installer = children_of(screen.tmux().pid());
    ASSERT_EQ(installer.size(), 1u);
    kill(installer[0], SIGTERM);
    int ended = screen.row_starting("ended 143");
    ASSERT_GE(ended, 0) << screen.screen();
    EXPECT_GT(ended, help_row) << screen.screen();
    EXPECT_EQ(screen.rows()[1], "? 是否开机自启") << screen.screen();
    EXPECT_EQ(screen.rows()[help_row], help) << screen.screen();
}

// The window narrowed while the port prompt shows a long answer: the terminal rewraps the rows,
// and the prompt is drawn again at once over all of them at the new width, and again after a key,
// with nothing left of the wider drawing.
TEST(TerminalScreen, ANarrowedWindowRedrawsThePromptOverItsRewrappedRows) {
    if (!Tmux::available()) GTEST_SKIP() << "tmux is not installed";
    InstallerOnScreen screen(
        80, [](const std::string& command) { return "printf 'above\\n\\n'; exec " + command; });
    ASSERT_TRUE(screen.started());
    ASSERT_EQ(screen.row_starting(port_question_row), 2) << screen.screen();
    const std::string typed(40, '7');
    screen.type(typed);
    ASSERT_EQ(screen.row_starting(port_question_row + " " + typed), 2) << screen.screen();
    ASSERT_TRUE(screen.tmux().command("resize-window -t test -x 30"));
    for (std::string more : {"", "8"}) {
        SCOPED_TRACE(more.empty() ? "resized" : "and a key typed");
        screen.type(more);
        // tmux keeps the cursor's row where it was and moves what lies above it up.
        std::string want = joined({port_question_row, typed + more});
        std::string text;
        EXPECT_TRUE(wait_until([&] {
            text = joined(screen.tmux().screen());
            return text.ends_with(want) && text.find("请输入") == text.rfind("请输入");
        })) << text;
    }
}

// The window widened after a rejected answer: the terminal joins the rows it had wrapped, and
// keeps a cursor that stood at the start of the row below a full one on that row. The prompt is
// drawn again from its first row, with nothing of the narrower drawing left above it, and so is
// the frame after the next key.
TEST(TerminalScreen, AWidenedWindowRedrawsTheRejectedPromptInPlace) {
    if (!Tmux::available()) GTEST_SKIP() << "tmux is not installed";
    struct Case {
        int columns;
        std::string answer;
    };
    const int question_width = static_cast<int>(display_width(port_question_row)) + 1;
    const Case cases[] = {
        {24, "abc"},                  // the question wraps; its rows join again
        {question_width + 3, "abc"},  // the answer fills the question's row
        {(question_width + 26) / 2, std::string(26, 'a')},  // and its second row
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.columns) + " columns, " + c.answer);
        InstallerOnScreen screen(c.columns, [](const std::string& command) {
            return "printf 'above\\n\\n'; exec " + command;
        });
        ASSERT_TRUE(screen.started());
        ASSERT_TRUE(wait_until([&] { return contains(joined(screen.tmux().screen()), "9527)"); }));
        screen.type(c.answer, "Enter");
        ASSERT_GE(screen.row_starting("✗ 端口号输入有误"), 0) << screen.screen();
        ASSERT_TRUE(screen.tmux().command("resize-window -t test -x 80"));
        for (const std::string& more : {std::string(), std::string("7")}) {
            SCOPED_TRACE(more.empty() ? "widened" : "and a key typed");
            screen.type(more);
            std::vector<std::string> want = {"above", "",
                                             port_question_row + " " + c.answer + more};
            if (more.empty()) want.push_back("✗ 端口号输入有误");  // until the text changes
            // The cursor right after the answer: the rewrapped rows alone do not put it there.
            const std::pair<int, int> after_answer(static_cast<int>(display_width(want[2])), 2);
            std::vector<std::string> rows;
            std::pair<int, int> cursor;
            EXPECT_TRUE(wait_until([&] {
                rows = screen.tmux().screen();
                while (!rows.empty() && rows.back().empty()) rows.pop_back();
                cursor = screen.tmux().cursor();
                return rows == want && cursor == after_answer;
            })) << testing::PrintToString(rows)
                << " cursor " << cursor.first << "," << cursor.second;
        }
    }
}

}  // namespace
