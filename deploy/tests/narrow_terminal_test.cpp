// The port prompt on narrow terminals, as a real terminal (tmux) lays it out: the typed text stays
// in view and the cursor stands right after it, however the prompt's wide characters wrap.
#include "program_dir.h"
#include "util/text_width.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

namespace {

std::string shell_quoted(const std::string& word) {
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// A tmux server of the test's own, on a socket in a scratch directory.
class Tmux {
public:
    explicit Tmux(std::string socket) : socket_(std::move(socket)) {}
    ~Tmux() { (void)command("kill-server"); }

    // Runs a tmux command; its standard output, or nothing when it failed.
    std::optional<std::string> command(const std::string& arguments) const {
        std::string line = "tmux -S " + shell_quoted(socket_) + " " + arguments + " 2>/dev/null";
        std::FILE* pipe = popen(line.c_str(), "r");
        if (pipe == nullptr) return std::nullopt;
        std::string out;
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        int status = pclose(pipe);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
        return out;
    }

    // The screen's rows, without trailing blanks.
    std::vector<std::string> screen() const {
        std::vector<std::string> rows;
        std::istringstream lines(command("capture-pane -p -t test").value_or(""));
        for (std::string row; std::getline(lines, row);) {
            while (!row.empty() && row.back() == ' ') row.pop_back();
            rows.push_back(row);
        }
        return rows;
    }

private:
    std::string socket_;
};

// The rows' text run together, without blanks: wrapping leaves blanks at row ends.
std::string joined(const std::vector<std::string>& rows) {
    std::string text;
    for (const auto& row : rows)
        for (char c : row)
            if (c != ' ') text += c;
    return text;
}

TEST(NarrowTerminal, TypedTextAndCursorStayRightAtAnyWidth) {
    if (system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    const std::string question = "?请输入端口号?(默认使用9527)";
    for (int columns : {10, 11, 17, 18, 19, 20, 21, 22, 23, 24, 25, 33, 80}) {
        SCOPED_TRACE("columns " + std::to_string(columns));
        ProgramDir program;
        // The installer's environment and command line, as a script tmux starts.
        std::string script = "exec env -i";
        for (const auto& variable : program.environment())
            script.append(" ").append(shell_quoted(variable));
        script += " TERM=xterm";
        for (const auto& word : program.command({})) script.append(" ").append(shell_quoted(word));
        write_file(program.work() + "/start", script + "\n");

        Tmux tmux(program.work() + "/tmux.socket");
        ASSERT_TRUE(tmux.command("new-session -d -s test -x " + std::to_string(columns) +
                                 " -y 20 -c " + shell_quoted(program.work()) + " sh " +
                                 shell_quoted(program.work() + "/start")));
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
        std::string cursor = tmux.command("display -p -t test '#{cursor_x} #{cursor_y}'").value();
        EXPECT_EQ(cursor, std::to_string(want_x) + " " + std::to_string(want_y) + "\n");
        EXPECT_TRUE(rows[last_row].ends_with("1")) << rows[last_row];
    }
}

}  // namespace
