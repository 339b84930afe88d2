// The port prompt on narrow terminals, as a real terminal (tmux) lays it out: the typed text stays
// in view and the cursor stands right after it, however the prompt's wide characters wrap.
#include "program_dir.h"
#include "tmux.h"
#include "util/text_width.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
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
        ASSERT_TRUE(
            tmux.start(script_running(environment, program.command({})), program.work(), columns));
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

}  // namespace
