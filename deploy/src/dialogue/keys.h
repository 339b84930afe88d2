#pragma once
// Keys decoded from the bytes xterm-like terminals and the Linux console send: pure, any byte
// string accepted.
#include <cstddef>
#include <optional>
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
