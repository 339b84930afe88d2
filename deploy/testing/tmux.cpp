/*
 * Drives a private tmux server by running the tmux program once for each request. Everything goes
 * through command, which builds a shell line and returns its output; start opens the session named
 * "test" that screen, pid and cursor then query, so it has to come first.
 */
#include "tmux.h"

#include "program_dir.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

bool Tmux::available() {
    return std::system("command -v tmux >/dev/null 2>&1") == 0;
}

std::optional<std::string> Tmux::command(const std::string& arguments) const {
    // `arguments` reaches the shell as it stands, so callers quote their own values, as start
    // does.
    std::string line = "tmux -S " + shell_quoted(socket_) + " " + arguments + " 2>/dev/null";
    std::FILE* pipe = popen(line.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    int status = pclose(pipe);
    // Output is dropped when tmux exits with an error or is killed by a signal.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

bool Tmux::start(const std::string& script, const std::string& cwd, int columns, int rows) const {
    return command("new-session -d -s test -x " + std::to_string(columns) + " -y " +
                   std::to_string(rows) + " -c " + shell_quoted(cwd) + " " + shell_quoted(script))
        .has_value();
}

std::vector<std::string> Tmux::screen() const {
    std::vector<std::string> rows;
    // A failed command reads as empty text, which gives no rows at all.
    std::istringstream lines(command("capture-pane -p -t test").value_or(""));
    for (std::string row; std::getline(lines, row);) {
        while (!row.empty() && row.back() == ' ') row.pop_back();
        rows.push_back(row);
    }
    return rows;
}

pid_t Tmux::pid() const {
    std::istringstream text(command("display -p -t test '#{pane_pid}'").value_or(""));
    // Extraction from empty text leaves the variable untouched, so a failed command yields -1.
    pid_t pid = -1;
    text >> pid;
    return pid;
}

std::pair<int, int> Tmux::cursor() const {
    std::istringstream position(
        command("display -p -t test '#{cursor_x} #{cursor_y}'").value_or(""));
    int x = -1, y = -1;
    position >> x >> y;
    return {x, y};
}

std::string script_running(const std::vector<std::string>& environment,
                           const std::vector<std::string>& argv) {
    // Variables go before the words because env takes its first argument without "=" as the
    // program to run.
    std::string script = "env -i";
    for (const auto& variable : environment) script.append(" ").append(shell_quoted(variable));
    for (const auto& word : argv) script.append(" ").append(shell_quoted(word));
    return script;
}
