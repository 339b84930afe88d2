#pragma once
// Raw key-by-key mode on the prompts' terminal, with the normal mode restored on every way out:
// when the object goes, and from the handlers of the signals that end or stop the program.
#include "dialogue/keys.h"
#include "util/fd.h"
#include "util/result.h"

#include <memory>
#include <string>
#include <string_view>

// The terminal the prompts read keys from, in raw mode for the object's lifetime: standard input
// when it is a terminal, otherwise the controlling terminal. The saved mode is put back when the
// object goes, and when SIGTERM, SIGHUP, SIGINT or SIGQUIT arrives (the signal then takes its
// default action); raw mode is put back on when the program is continued after a stop (SIGCONT).
// Nothing puts it back after a fatal stop: failures are handed back instead, so that the object is
// gone before the run stops on one. Only one may exist at a time.
class RawTerminal {
public:
    // An error when there is no terminal or its mode cannot be changed.
    static Result<std::unique_ptr<RawTerminal>> open();
    // The same on a given terminal descriptor, which stays the caller's.
    static Result<std::unique_ptr<RawTerminal>> open_on(int fd);
    ~RawTerminal();
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

    // Waits for the next key. An error on a read error or when the terminal hangs up.
    Result<Key> read_key();

private:
    RawTerminal(int fd, Fd owned) : fd_(fd), owned_(std::move(owned)) {}
    Status enter_raw_mode();
    int fd_;
    Fd owned_;  // the controlling terminal opened for the prompts, when it was
    bool raw_ = false;
    std::string pending_;  // bytes read but not yet decoded
};

// The bytes that take the cursor from where a prompt keeps it to the start of the line below what
// it drew, written to `fd` after the mode is put back when a terminating signal ends the program
// during the prompt. Kept until replaced, or until the RawTerminal goes; none when longer than 64
// bytes.
void set_leaving_bytes(int fd, std::string_view bytes);

// Puts back the mode a RawTerminal saved, while one holds the terminal in raw mode: for a run
// that must end at once (out of memory), where no destructor runs. Async-signal-safe.
void restore_terminal_now();
