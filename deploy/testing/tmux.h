#pragma once
// A real terminal for the tests that look at the screen as a person sees it: a tmux server of
// the test's own, on a socket in a scratch directory, with one window named "test".
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

class Tmux {
public:
    explicit Tmux(std::string socket) : socket_(std::move(socket)) {}
    ~Tmux() { (void)command("kill-server"); }
    Tmux(const Tmux&) = delete;
    Tmux& operator=(const Tmux&) = delete;

    // Whether tmux is installed here.
    static bool available();

    // Runs a tmux command; its standard output, or nothing when it failed.
    std::optional<std::string> command(const std::string& arguments) const;

    // Starts the window "test", `columns` × `rows`, running the shell command line `script` in
    // `cwd`; false when tmux refused.
    bool start(const std::string& script, const std::string& cwd, int columns, int rows = 20) const;

    // The process the window runs (its shell).
    pid_t pid() const;
    // The screen's rows, without trailing blanks.
    std::vector<std::string> screen() const;
    // The cursor's column and row on the screen; (-1, -1) when tmux does not say.
    std::pair<int, int> cursor() const;

private:
    std::string socket_;
};

// A shell command line that runs `argv` with exactly `environment`: "env -i VAR=… ARGV…", every
// word quoted.
std::string script_running(const std::vector<std::string>& environment,
                           const std::vector<std::string>& argv);
