#pragma once
// The terminal under the prompts: raw key-by-key mode with the normal mode restored on every way
// out, and keys decoded from the bytes xterm-like terminals and the Linux console send.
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
// object goes, when a fatal stop ends the process, and when SIGTERM, SIGHUP, SIGINT or SIGQUIT
// arrives (the signal then takes its default action). Only one may exist at a time.
class RawTerminal {
public:
    // Nothing, with `error` set, when there is no terminal or its mode cannot be changed.
    static std::unique_ptr<RawTerminal> open(std::string& error);
    // The same on a given terminal descriptor, which stays the caller's.
    static std::unique_ptr<RawTerminal> open_on(int fd, std::string& error);
    ~RawTerminal();
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

    // Waits for the next key. Nothing, with `error` set, on a read error or when the terminal
    // hangs up.
    std::optional<Key> read_key(std::string& error);

private:
    RawTerminal(int fd, bool owns_fd) : fd_(fd), owns_fd_(owns_fd) {}
    bool enter_raw_mode(std::string& error);
    int fd_;
    bool owns_fd_;
    bool raw_ = false;
    std::string pending_;  // bytes read but not yet decoded
};

// The width of standard output's terminal in columns; 80 when it is not a terminal.
std::size_t terminal_columns();

// Writes all of `bytes` to standard output; false with `error` set on failure.
bool write_output(std::string_view bytes, std::string& error);
