#pragma once
// A program run on a pseudo-terminal, driven as a person at a terminal would drive it.
#include <sys/types.h>
#include <termios.h>

#include <string>
#include <string_view>
#include <vector>

struct PtyOptions {
    std::string cwd;
    std::string input_file;   // when set, standard input comes from this file; the terminal stays
                              // the controlling terminal and standard output and error
    std::string output_file;  // when set, standard output goes to this file (created, emptied)
    std::vector<int> blocked_signals;  // blocked when the program starts; none otherwise
    unsigned short rows = 24;
    unsigned short columns = 100;
};

class PtySession {
public:
    PtySession(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
               const PtyOptions& options = {});
    ~PtySession();  // kills the program if it still runs
    PtySession(const PtySession&) = delete;
    PtySession& operator=(const PtySession&) = delete;

    void send(std::string_view keys);
    // Closes the terminal's master side, as closing a terminal window does: the terminal hangs
    // up. Nothing can be sent or read afterwards.
    void hang_up();
    // Reads until `text` has appeared in the output after `from` (an offset into output()).
    // False when the time runs out or the program's side closes first.
    bool wait_for(std::string_view text, int timeout_ms = 10000, std::size_t from = 0);
    // Waits for the program to end and returns its exit status, or 128 + signal; -1 on time-out.
    int wait_exit(int timeout_ms = 30000);
    const std::string& output() const { return output_; }
    // The terminal's current mode, as the program left it.
    termios mode() const;
    // The mode the terminal had before the program started.
    const termios& initial_mode() const { return initial_mode_; }
    pid_t pid() const { return pid_; }

private:
    void read_available(int timeout_ms);
    int master_ = -1;
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = -1;
    std::string output_;
    termios initial_mode_{};
};

// An interactive bash with job control on a pseudo-terminal, as a person's terminal runs one:
// each command typed runs as a job in a process group of its own, in the terminal's foreground
// while it runs; a hang-up reaches the shell, which passes it on to its jobs.
class ShellSession {
public:
    static constexpr const char* prompt = "kestrix-shell$ ";

    ShellSession(const std::vector<std::string>& environment, const std::string& cwd);
    PtySession& terminal() { return terminal_; }

    // Types `argv` as one command line, each word quoted, and Enter.
    void run(const std::vector<std::string>& argv);
    // Waits for the shell's prompt to appear after `from`, an offset into the output.
    bool wait_for_prompt(std::size_t from, int timeout_ms = 10000);

private:
    PtySession terminal_;
};

// The processes whose parent is `parent`, as /proc lists them.
std::vector<pid_t> children_of(pid_t parent);
