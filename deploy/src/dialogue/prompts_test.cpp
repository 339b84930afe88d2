#include "dialogue/prompts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

// The keys a terminal sends as these bytes.
std::vector<Key> keys(std::string_view bytes) {
    std::vector<Key> result;
    while (!bytes.empty()) {
        auto decoded = decode_key(bytes, false);
        result.push_back(decoded->key);
        bytes.remove_prefix(decoded->length);
    }
    return result;
}

TEST(LineEditor, EditsLikeAShellLine) {
    struct Case {
        const char* typed;
        const char* text;
        std::size_t cursor;
    };
    const Case cases[] = {
        {"abc", "abc", 3},
        {"abc\x7f", "ab", 2},
        {"abc\x1b[D\x1b[D\x7f", "bc", 0},
        {"abc\x1b[D\x1b[DX", "aXbc", 2},
        {"abc\x1b[H\x1b[3~", "bc", 0},
        {"abc\x1b[3~", "abc", 3},      // Delete at the end
        {"\x7f\x1b[D\x1b[3~", "", 0},  // nothing to remove, nowhere to go
        {"ab\x1b[C\x1b[C", "ab", 2},
        {"ab\x1bOH\x1b[F", "ab", 2},
        {"ab\x1b[F\x1b[1~", "ab", 0},
        {"abc\x01X", "Xabc", 1},
        {"abc\x01\x05Y", "abcY", 4},
        {"abc\x1b[D\x15", "c", 0},     // Ctrl+U erases to the start
        {"foo bar  \x17", "foo ", 4},  // Ctrl+W: the spaces and the word before them
        {"foo bar\x17\x17", "", 0},
        {"foo bar\x1b[D\x1b[D\x17", "foo ar", 4},
        {"中文\x1b[D\x7f", "文", 0},
        {"ab\x1b[1;5D", "ab", 2},  // Ctrl+Left has no use here
        {"a\x1bxb", "ab", 2},      // nor Alt+x
        {"\tb\x04", "b", 1},       // nor Tab or Ctrl+D
    };
    for (const auto& c : cases) {
        LineEditor line;
        for (const Key& key : keys(c.typed)) line.apply(key);
        EXPECT_EQ(line.utf8(), c.text) << testing::PrintToString(std::string(c.typed));
        EXPECT_EQ(line.cursor, c.cursor) << testing::PrintToString(std::string(c.typed));
    }
}

TEST(TextPrompt, EnterRunsTheValidatorOnTheExactTextAndARejectionKeepsTheText) {
    std::vector<std::string> seen;
    Validator only_ok = [&](const std::string& text) -> std::optional<std::string> {
        seen.push_back(text);
        if (text == "ok") return std::nullopt;
        return "not ok";
    };
    TextState state;
    for (const Key& key : keys(" ok "))
        EXPECT_EQ(apply_text_key(state, key, only_ok), PromptStep::open);
    EXPECT_EQ(apply_text_key(state, Key{KeyCode::enter}, only_ok), PromptStep::open);
    EXPECT_EQ(state.rejection, "not ok");
    EXPECT_EQ(state.line.utf8(), " ok ");
    apply_text_key(state, Key{KeyCode::left}, only_ok);
    EXPECT_EQ(state.rejection, "not ok");  // still about this text
    for (const Key& key : keys("\x1b[F\x7f\x1b[H\x1b[3~"))
        EXPECT_EQ(apply_text_key(state, key, only_ok), PromptStep::open);
    EXPECT_EQ(state.rejection, std::nullopt);
    EXPECT_EQ(apply_text_key(state, Key{KeyCode::enter}, only_ok), PromptStep::answered);
    EXPECT_EQ(seen, (std::vector<std::string>{" ok ", "ok"}));
    EXPECT_EQ(state.rejection, std::nullopt);

    TextState other;
    EXPECT_EQ(apply_text_key(other, Key{KeyCode::escape}, only_ok), PromptStep::cancelled);
    EXPECT_EQ(apply_text_key(other, Key{KeyCode::interrupt}, only_ok), PromptStep::interrupted);
}

TEST(SelectFilter, KeepsTheOptionsContainingTheFilterWhateverTheLetterCase) {
    const std::vector<std::string> options{"Yes", "No", "Maybe", "是", "否", "Ärger"};
    struct Case {
        const char* filter;
        std::vector<std::size_t> listed;
    };
    const Case cases[] = {
        {"", {0, 1, 2, 3, 4, 5}},
        {"y", {0, 2}},
        {"YE", {0}},
        {"o", {1}},
        {"AY", {2}},
        {"是", {3}},
        {"x", {}},
        {"ä", {5}},
        {"yes ", {}},
        {"ärg", {5}},
        {"Nö", {}},
        {"否", {4}},
    };
    for (const auto& c : cases) EXPECT_EQ(filter_options(options, c.filter), c.listed) << c.filter;
}

TEST(SelectFilter, LetterCaseIsIgnoredInEveryScript) {
    // Armenian, Georgian Mtavruli, Cherokee, Deseret, Latin Extended and a folding that changes
    // the length ("ß" is "ss").
    const std::vector<std::string> options{
        "Բարեւ", "ᲥᲐᲠᲗᲣᲚᲘ", "ᏣᎳᎩ", "𐐔𐐯𐑅𐐨𐑉𐐯𐐻", "Ǆemal", "Straße"};
    struct Case {
        const char* filter;
        std::vector<std::size_t> listed;
    };
    const Case cases[] = {
        {"բար", {0}}, {"ქართ", {1}},    {"ꮳꮃ", {2}}, {"𐐼𐐯𐑅", {3}},
        {"ǆ", {4}},   {"STRASSE", {5}}, {"ss", {5}},
    };
    for (const auto& c : cases) EXPECT_EQ(filter_options(options, c.filter), c.listed) << c.filter;
}

TEST(SelectPrompt, KeysMoveTheHighlightOrEditTheFilter) {
    const std::vector<std::string> yes_no{"是", "否"};
    const std::vector<std::string> fruit{"apple", "banana", "cherry"};
    std::vector<std::string> ten;
    for (int i = 0; i < 10; ++i) ten.push_back(std::string("o").append(std::to_string(i)));
    struct Case {
        const std::vector<std::string>& options;
        const char* typed;
        PromptStep step;         // after the last key; every key before leaves it open
        std::size_t chosen = 0;  // for an answer
    };
    const Case cases[] = {
        {yes_no, "\r", PromptStep::answered, 0},
        {yes_no, "\x1b[A\r", PromptStep::answered, 1},        // Up on the first wraps
        {yes_no, "\x1b[B\x1b[B\r", PromptStep::answered, 0},  // Down on the last wraps
        {yes_no, "\x1bOA\r", PromptStep::answered, 1},
        {yes_no, "\x1b[1;5A\r", PromptStep::answered, 0},  // Ctrl+Up does not move
        {yes_no, "\x1b[F\r", PromptStep::answered, 1},
        {yes_no, "\x1b[4~\r", PromptStep::answered, 1},
        {yes_no, "\x1b[B\x1b[H\r", PromptStep::answered, 0},
        {yes_no, "\x1b[6~\r", PromptStep::answered, 1},        // stops at the last
        {yes_no, "\x1b[B\x1b[5~\r", PromptStep::answered, 0},  // stops at the first
        {yes_no, "否\r", PromptStep::answered, 1},
        {yes_no, "x\r", PromptStep::open},  // nothing listed: Enter waits
        {yes_no, "x\r\x7f\r", PromptStep::answered, 0},
        {yes_no, "j\x1b[A\r", PromptStep::open},  // j and k only filter
        {yes_no, "k\x7f\x1b[A\r", PromptStep::answered, 1},
        {yes_no, "\x1b", PromptStep::cancelled},
        {yes_no, "x\x1b", PromptStep::cancelled},
        {yes_no, "\x03", PromptStep::interrupted},
        {fruit, "a\x1b[Dn\r", PromptStep::answered, 1},  // Left within the filter: "na"
        {fruit, "xa\x1b[D\x1b[D\x1b[3~\r", PromptStep::answered, 0},
        {fruit, "\x1b[Fe\r", PromptStep::answered, 2},  // highlight back inside the list
        {fruit, "\x1b[FE\x1b[A\r", PromptStep::answered, 0},
        {fruit, "\x1b[Fan\r", PromptStep::answered, 1},
        {fruit, "ERR\x7f\x7f\r", PromptStep::answered, 0},
        {ten, "\x1b[6~\r", PromptStep::answered, 7},
        {ten, "\x1b[6~\x1b[6~\r", PromptStep::answered, 9},
        {ten, "\x1b[F\x1b[5~\r", PromptStep::answered, 2},
        {ten, "\x1b[F\x1b[5~\x1b[5~\r", PromptStep::answered, 0},
        {ten, "\x1b[B\x1b[B\x1b[B\x1b[B\x1b[B\x1b[B\x1b[B\x1b[B\x1b[B\x1b[B\r",
         PromptStep::answered, 0},
        {ten, "9\x1b[A\r", PromptStep::answered, 9},
    };
    for (const auto& c : cases) {
        SelectState state(c.options);
        std::vector<Key> typed = keys(c.typed);
        PromptStep step = PromptStep::open;
        std::size_t applied = 0;
        while (applied < typed.size() && step == PromptStep::open)
            step = apply_select_key(state, typed[applied++]);
        std::string label = testing::PrintToString(std::string(c.typed));
        EXPECT_EQ(applied, typed.size()) << label;
        EXPECT_EQ(step, c.step) << label;
        if (step == PromptStep::answered) {
            EXPECT_EQ(state.listed[state.highlight], c.chosen) << label;
        }
    }
}

TEST(PromptFrames, TheCursorLinesUpWithWideCharacters) {
    TextState state;
    for (const Key& key : keys("中文\x1b[D")) state.line.apply(key);
    Frame text = text_prompt_frame("请输入端口号? (默认使用 9527)", state);
    ASSERT_EQ(text.lines.size(), 1u);
    EXPECT_EQ(text.cursor_line, 0u);
    EXPECT_EQ(text.cursor_column, 2u + 29u + 1u + 2u);  // "? ", the message, " ", "中"
    EXPECT_EQ(text.lines[0].width, 2u + 29u + 1u + 4u);
    state.rejection = "端口号输入有误";
    EXPECT_EQ(text_prompt_frame("m", state).lines.size(), 2u);

    SelectState list({"是", "否"});
    Frame select = select_prompt_frame("是否开机自启", list, "↑↓ 移动, 回车确定 ✅, 输入以筛选");
    ASSERT_EQ(select.lines.size(), 4u);  // question, two options, help
    EXPECT_EQ(select.cursor_column, 2u + 12u + 1u);
    EXPECT_NE(select.lines[1].bytes.find("> 是"), std::string::npos);
    EXPECT_NE(select.lines[2].bytes.find("  否"), std::string::npos);
    EXPECT_NE(select.lines[3].bytes.find("↑↓ 移动, 回车确定 ✅, 输入以筛选"), std::string::npos);

    std::vector<std::string> ten;
    for (int i = 0; i < 10; ++i) ten.push_back(std::string("o").append(std::to_string(i)));
    SelectState long_list(ten);
    long_list.highlight = 9;
    Frame page = select_prompt_frame("m", long_list, "help");
    ASSERT_EQ(page.lines.size(), 1u + select_page_size + 1u);
    EXPECT_NE(page.lines[1].bytes.find("o3"), std::string::npos);
    EXPECT_NE(page.lines[7].bytes.find("> o9"), std::string::npos);
}

TEST(PromptFrames, RedrawingReplacesThePreviousFrameAndPlacesTheCursor) {
    Frame frame;
    frame.lines = {FrameLine{"first line", 10}, FrameLine{"below", 5}};
    frame.cursor_column = 4;
    std::size_t cursor_row = 0, rows_below = 0;
    EXPECT_EQ(frame_bytes(frame, 80, cursor_row, false, &rows_below),
              "\r\x1b[J"
              "first line\r\nbelow"
              "\x1b[1A\r\x1b[4C");
    EXPECT_EQ(cursor_row, 0u);
    EXPECT_EQ(rows_below, 1u);

    // A line longer than the terminal is wide takes two rows; the cursor sits on the second.
    Frame wide;
    wide.lines = {FrameLine{std::string(100, 'x'), 100}};
    wide.cursor_column = 90;
    EXPECT_EQ(frame_bytes(wide, 80, cursor_row, false),
              "\r\x1b[J" + std::string(100, 'x') + "\r\x1b[10C");
    EXPECT_EQ(cursor_row, 1u);
    // The next frame starts by going back up to the first row.
    std::string next = frame_bytes(frame, 80, cursor_row, true);
    EXPECT_EQ(next.substr(0, 8), "\x1b[1A\r\x1b[J");
    EXPECT_EQ(next.substr(next.size() - 2), "\r\n");
    EXPECT_EQ(cursor_row, 0u);

    // A line that exactly fills the row: the cursor after it is at the start of the next row.
    Frame full;
    full.lines = {FrameLine{std::string(80, 'y'), 80}};
    full.cursor_column = 80;
    EXPECT_EQ(frame_bytes(full, 80, cursor_row, false),
              "\r\x1b[J" + std::string(80, 'y') + " \r\x1b[K\r");
    EXPECT_EQ(cursor_row, 1u);
}

TEST(PromptFrames, AWideCharacterAtTheEdgeTakesTheNextRow) {
    // On 10 columns "123456789中5" wraps before 中, which leaves the first row's last cell
    // empty: the text ends on the second row at column 3, and the cursor after the 5 is there.
    Frame frame;
    frame.lines = {FrameLine{"123456789中5", 12}, FrameLine{"below", 5}};
    frame.cursor_column = 12;
    std::size_t cursor_row = 0;
    EXPECT_EQ(frame_bytes(frame, 10, cursor_row, false),
              "\r\x1b[J123456789中5\r\nbelow\x1b[1A\r\x1b[3C");
    EXPECT_EQ(cursor_row, 1u);

    // "12345678中" fills its row exactly: the row below is stepped onto, and "below" starts
    // there, with no blank row between; the cursor after 中 is at its start.
    frame.lines = {FrameLine{"12345678中", 10}, FrameLine{"below", 5}};
    frame.cursor_column = 10;
    cursor_row = 0;
    std::size_t rows_below = 9;
    EXPECT_EQ(frame_bytes(frame, 10, cursor_row, false, &rows_below),
              "\r\x1b[J12345678中 \r\x1b[Kbelow\r");
    EXPECT_EQ(cursor_row, 1u);
    EXPECT_EQ(rows_below, 0u);
    // A final frame that fills its last row ends on the row below it, not one further.
    frame.lines = {FrameLine{"12345678中", 10}};
    EXPECT_EQ(frame_bytes(frame, 10, cursor_row, true), "\x1b[1A\r\x1b[J12345678中 \r\x1b[K");
    EXPECT_EQ(cursor_row, 0u);
}

// Where the cursor is once the terminal has rewrapped a frame to another width: it keeps its
// place in its line, and each of the frame's lines starts a row of its own.
TEST(PromptFrames, ARewrappedFrameKeepsTheCursorInItsLine) {
    struct Case {
        const char* label;
        std::vector<FrameLine> lines;
        std::size_t cursor_column, drawn_columns, columns, row;
    };
    const FrameLine first{"first line", 10}, below{"below", 5};
    const FrameLine long_line{std::string(100, 'x'), 100}, sixty{std::string(60, 'x'), 60};
    const FrameLine full{std::string(80, 'y'), 80}, wide_end{"12345678中", 10};
    const Case cases[] = {
        {"a short line at any width", {first, below}, 4, 80, 20, 0},
        {"two rows joined", {long_line}, 90, 80, 100, 0},
        {"rewrapped narrower", {long_line}, 90, 80, 40, 2},
        {"a row filled inside the line", {long_line}, 50, 80, 50, 1},
        {"a line that comes to fill its last row", {sixty}, 60, 80, 30, 1},
        // frame_bytes left the cursor at the start of the next line's row, or of the blank one.
        {"after a full row, wider", {full, below}, 80, 80, 120, 1},
        {"after a full row, narrower", {full, below}, 80, 80, 30, 3},
        {"after a full last row", {full}, 80, 80, 120, 1},
        {"after a wide character that filled the row", {wide_end, below}, 10, 10, 40, 1},
    };
    for (const Case& c : cases) {
        Frame frame;
        frame.lines = c.lines;
        frame.cursor_column = c.cursor_column;
        EXPECT_EQ(rewrapped_cursor_row(frame, c.drawn_columns, c.columns), c.row) << c.label;
    }
}

// A text prompt with a real pseudo-terminal as standard input and standard output not a terminal
// (/dev/null): the prompt draws on the pseudo-terminal it reads from.
class PromptOnTerminalTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0); }
    void TearDown() override {
        close(master_);
        close(slave_);
    }
    static constexpr tcflag_t line_flags = ICANON | ECHO | ISIG;
    tcflag_t flags_set() const {
        termios mode{};
        tcgetattr(slave_, &mode);
        return mode.c_lflag & line_flags;
    }
    bool raw() const { return flags_set() == 0; }
    bool cooked() const { return flags_set() == line_flags; }
    // Runs the prompt and types `keys` once the terminal is in raw mode.
    Result<PromptAnswer> prompt_answered_with(std::string_view keys) {
        std::thread typist([&] {
            for (int i = 0; i < 1000 && !raw(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            (void)!write(master_, keys.data(), keys.size());
        });
        std::fflush(stdout);
        int saved_in = dup(STDIN_FILENO), saved_out = dup(STDOUT_FILENO);
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(slave_, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        auto result = text_prompt("port?", [](const std::string&) { return std::nullopt; });
        dup2(saved_in, STDIN_FILENO);
        dup2(saved_out, STDOUT_FILENO);
        for (int fd : {saved_in, saved_out, null}) close(fd);
        typist.join();
        return result;
    }
    int master_ = -1, slave_ = -1;
};

// The run stops on an ended prompt only once the prompt has handed back: the mode must be back
// by then, as nothing restores it after a fatal stop.
TEST_F(PromptOnTerminalTest, HandsBackWithTheModeRestoredHoweverItEnds) {
    struct Case {
        const char* keys;
        const char* error;  // empty when answered
        const char* text;
    };
    const Case cases[] = {
        {"\x1b", "the prompt was cancelled with Esc", ""},
        {"\x03", "the prompt was interrupted with Ctrl+C", ""},
        {"80\r", "", "80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        ASSERT_TRUE(cooked());
        auto result = prompt_answered_with(c.keys);
        EXPECT_EQ(result ? "" : result.error().text(), c.error);
        if (result) {
            EXPECT_EQ(result->text, c.text);
        }
        EXPECT_TRUE(cooked());
    }
}

}  // namespace
