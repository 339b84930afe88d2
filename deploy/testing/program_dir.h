#pragma once
// A scratch program directory with the built installer copied into it, a scratch HOME and a
// working directory elsewhere, and a way to run the installer there and see what it did.
#include "environment.h"
#include "settings/config.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// A directory under the system's temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

private:
    std::string path_;
};

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
    long peak_rss_kib = 0;  // the program's peak resident set size, when measured
};

struct RunOptions {
    std::string cwd;           // default: the work directory
    std::string program;       // default: the copied binary (e.g. a symbolic link to it)
    std::string input;         // standard input; /dev/null when empty and input_file is empty
    std::string input_file;    // standard input read from this file
    int timeout_seconds = 60;  // the run is killed past this, status then 128 + SIGKILL
    // Files the run writes may not grow past this many bytes (a multiple of 512); SIGXFSZ is
    // left as it is (at its default action: a write past the limit ends a program that does not
    // ignore it).
    std::optional<std::uint64_t> file_size_limit;
    // Shell commands run before the program replaces the shell, such as "trap '' HUP INT": the
    // program inherits what they set.
    std::string shell_setup;
    // Signals blocked when the program starts.
    std::vector<int> blocked_signals;
    bool measure_memory = false;  // fills in RunResult::peak_rss_kib
    // Called, on the thread that runs the program, with its standard error so far each time more
    // has arrived: for a test that acts on a line while the run goes on.
    std::function<void(const std::string& err)> on_err;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
bool path_exists(const std::string& path);  // without following a final symbolic link
bool contains(const std::string& text, const std::string& part);
// `word` in single quotes for a POSIX shell, a quote inside it as '\''.
std::string shell_quoted(const std::string& word);
// Checks `condition` every 25 ms until it holds; false when it has not within ten seconds.
bool wait_until(const std::function<bool()>& condition);
// `size` bytes from a generator seeded with `seed`: incompressible, and the same every time.
std::string random_bytes(std::size_t size, unsigned seed = 7);

// A settings file as the installer writes it (format_storage_config): "null" for a value not
// chosen.
std::string settings_file(std::optional<std::uint16_t> port, std::optional<bool> auto_launch,
                          std::optional<bool> interactive);
// The port the settled runs of a test process deploy on: one that nothing listened on when the
// process first asked. Not the default port, which a test beside them may hold (a held port stops
// a run before its lookup).
std::uint16_t settled_port();
// The settings file an earlier, finished run leaves behind: the port and the start-at-login wish
// stored, no dialogue on the next run.
std::string settled_settings(bool auto_launch = false, std::uint16_t port = settled_port());

class ProgramDir {
public:
    // `dir_name` names the program directory inside the scratch root (paths with odd characters).
    explicit ProgramDir(const std::string& dir_name = "program");

    const std::string& dir() const { return dir_; }    // holds kestrix-deploy
    const std::string& home() const { return home_; }  // HOME of the runs
    const std::string& work() const { return work_; }  // working directory of the runs
    std::string binary() const { return dir_ + "/kestrix-deploy"; }
    std::string path(const std::string& relative) const { return dir_ + "/" + relative; }
    std::string settings() const { return read_file(path("deploy-config.yml")); }

    // Environment changes for the runs; an empty optional removes the variable.
    EnvironmentChanges env;

    // Runs the installer. With KESTRIX_TEST_WRAPPER set in the test's environment (a command by
    // its full path and its options, separated by spaces, such as a valgrind command line), the
    // installer runs under that command, with ten times the time-out.
    RunResult run(const std::vector<std::string>& args, const RunOptions& options = {}) const;
    // The command line that starts the installer with `args`, under KESTRIX_TEST_WRAPPER when
    // that is set (for runs on a pseudo-terminal).
    std::vector<std::string> command(const std::vector<std::string>& args,
                                     const std::string& program = {}) const;

    // The environment a run gets: the test's own without the outside variables, HOME set, the
    // installer's services at a closed port on loopback, then `env` applied.
    std::vector<std::string> environment() const;

private:
    TempDir root_;
    std::string dir_, home_, work_;
};

// Runs any program with the given environment; the shared runner behind ProgramDir::run. The
// program runs in a session of its own, with no controlling terminal.
RunResult run_program(const std::vector<std::string>& argv,
                      const std::vector<std::string>& environment, const RunOptions& options);
