#pragma once
// Raw key-by-key mode on the prompts' terminal, with the normal mode restored on every way out:
// when the object goes, and from the handlers of the signals that end or stop the program.
#include "dialogue/keys.h"
#include "util/fd.h"
#include "util/result.h"

#include <memory>
#include <string>
#include <string_view>

// How the prompts want the terminal while they read.
enum class InputMode {
    keys,  // key by key, unechoed; Ctrl+C, Ctrl+Z and the rest arrive as bytes, Enter as CR
    // Lines edited and echoed by the terminal itself, for a terminal that cannot redraw a prompt;
    // Esc and Ctrl+C end the line as keys rather than as a signal; Ctrl+Z stops the program, as it
    // does any program that reads lines.
    lines,
};

// What the prompt's terminal has for it next: a key, or a reason to draw the prompt again.
struct TerminalEvent {
    enum class Kind {
        key,
        resized,    // the window changed its size: draw at the new width
        continued,  // continued after a stop: the shell has written below the prompt meanwhile
    };
    Kind kind = Kind::key;
    Key key;
};

// The terminal the prompts read from, in `InputMode` for the object's lifetime: standard input
// when it is a terminal, otherwise the controlling terminal. The saved mode is put back when the
// object goes, and when SIGTERM, SIGHUP, SIGINT or SIGQUIT arrives (the signal then takes its
// default action); the prompt's mode is put back on when the program is continued after a stop
// (SIGCONT). Nothing puts it back after a fatal stop: failures are handed back instead, so that
// the object is gone before the run stops on one. Only one may exist at a time.
class RawTerminal {
public:
    // An error when there is no terminal or its mode cannot be changed.
    static Result<std::unique_ptr<RawTerminal>> open(InputMode mode = InputMode::keys);
    // The same on a given terminal descriptor, which stays the caller's.
    static Result<std::unique_ptr<RawTerminal>> open_on(int fd, InputMode mode = InputMode::keys);
    ~RawTerminal();
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

    // Waits for the next key, window resize or continuation (InputMode::keys). An error on a read
    // error or when the terminal hangs up.
    Result<TerminalEvent> read_event();
    // Whether a key has arrived that read_event would give without waiting: a prompt draws once
    // a paste has been taken in, not after each of its keys.
    bool input_pending();
    // InputMode::lines: waits until a line can be read, or the program is continued after a stop
    // (true). The line typed before the stop is dropped then, as Ctrl+Z drops it, for the
    // question is asked again on a fresh line. An error when waiting fails.
    Result<bool> wait_for_line();
    // InputMode::lines, after an Esc that ended a line: when what came with it makes a key
    // sequence (Esc [ or Esc O, a cursor key), the rest of the sequence is read and dropped and the
    // line goes on (true). Otherwise the Esc is a key of its own.
    bool drop_key_sequence();
    int fd() const { return fd_; }

private:
    RawTerminal(int fd, Fd owned) : fd_(fd), owned_(std::move(owned)) {}
    Status enter_mode(InputMode mode);
    int fd_;
    Fd owned_;  // the controlling terminal opened for the prompts, when it was
    bool changed_ = false;
    std::string pending_;  // bytes read but not yet decoded
    Fd redraw_reader_;     // a byte from the handlers of SIGWINCH and SIGCONT
};

// The bytes that take the cursor from where a prompt keeps it to the start of the line below what
// it drew, written to `fd` after the mode is put back when a terminating signal ends the program
// during the prompt. Kept until replaced, or until the RawTerminal goes; none when longer than 64
// bytes.
void set_leaving_bytes(int fd, std::string_view bytes);

// Puts back the mode a RawTerminal saved, while one holds the terminal in raw mode: for a run
// that must end at once (out of memory), where no destructor runs. Async-signal-safe.
void restore_terminal_now();
