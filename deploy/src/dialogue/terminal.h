#pragma once
// The terminal under the dialogue: raw key-by-key mode with the normal mode restored on every way
// out, keys decoded from the bytes xterm-like terminals and the Linux console send, and the plain
// line input and output around the prompts.
#include "util/fd.h"
#include "util/result.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

enum class KeyCode {
    character,  // a printable character, in `character`
    enter,
    escape,
    interrupt,  // Ctrl+C: with ISIG off it arrives as byte 3
    control,    // Ctrl+letter other than C, the lower-case letter in `character`
    backspace,
    delete_key,
    tab,
    left,
    right,
    up,
    down,
    home,
    end,
    page_up,
    page_down,
    unknown,  // a sequence or byte with no meaning here, taken whole so it leaves no debris
};

struct Key {
    KeyCode code = KeyCode::unknown;
    char32_t character = 0;
    bool modified =
        false;  // Shift, Alt or Ctrl held with a navigation key, or Alt with a character

    bool operator==(const Key&) const = default;
};

struct DecodedKey {
    Key key;
    std::size_t length = 0;  // bytes taken from the front of the buffer, at least 1
};

// Decodes the key at the front of `bytes`. Nothing when `bytes` is empty, or when it could be the
// start of a longer sequence and `more_may_follow`: the caller then waits a moment for more bytes
// and, when none come, calls again with `more_may_follow` false (that is how a lone Esc is told
// from the start of an escape sequence). Any byte string is accepted.
std::optional<DecodedKey> decode_key(std::string_view bytes, bool more_may_follow);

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

// Reads one line, without its newline, from the terminal the prompts read keys from, in the
// terminal's own line mode (it echoes and edits): the prompts' plain form, for a terminal that
// cannot redraw them. An error at the end of input or on a read error.
Result<std::string> read_terminal_line();

// Whether the prompts can have a terminal (as RawTerminal::open finds one) without touching its
// mode: the error is the one RawTerminal::open would give.
Status terminal_available();

// Where the dialogue draws its prompts, the summary and the closing prompt: standard output when
// it is a terminal; otherwise the terminal the prompts read keys from (standard input when it is
// one and open for writing, else the controlling terminal), so that a run whose output goes to a
// file still shows its questions where they are answered; standard output when there is none.
int dialogue_output();

// Writes all of `bytes` to the dialogue's output, waiting while it is full.
Status write_output(std::string_view bytes);

// Reads from standard input up to and including the next newline, or to the end of input, and
// returns the line without its newline: for the confirmation and the closing prompt. A read error,
// or a line that is not valid UTF-8, is "error: unable to read user input" with the reason.
Result<std::string> read_input_line();
