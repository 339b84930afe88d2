/*
 * Checks decode_key from three sides: byte strings whose key is already complete, prefixes that
 * could still grow, and random bytes drained to the end. The small helpers build the expected Key,
 * and its defaulted == compares code, character and modified together, so a stray value in any of
 * them fails a case. PrintTo stands outside the unnamed namespace, beside Key in the global one,
 * because GoogleTest finds it by argument-dependent lookup.
 */
#include "dialogue/keys.h"

#include <gtest/gtest.h>

#include <random>

// Readable failures: the key's code number, code point and modifier flag.
void PrintTo(const Key& key, std::ostream* out) {
    *out << "Key{" << static_cast<int>(key.code) << ", U+" << std::hex
         << static_cast<unsigned>(key.character) << std::dec
         << (key.modified ? ", modified}" : "}");
}

namespace {

// The character stays 0: == compares it even for codes that carry none, so a decoder that left one
// behind would fail.
Key key(KeyCode code, bool modified = false) {
    return Key{code, 0, modified};
}
Key character(char32_t c, bool modified = false) {
    return Key{KeyCode::character, c, modified};
}
// Takes the lower-case letter, as in byte 0x15 (21) giving 'u', the 21st letter.
Key control(char letter) {
    return Key{KeyCode::control, static_cast<char32_t>(letter), false};
}

// Passes `more_may_follow` as true throughout, the stricter choice: a complete key has to come at
// once, with no wait for more bytes.
TEST(KeyDecoder, DecodesTheKeysTerminalsSend) {
    struct Case {
        std::string bytes;
        Key key;
        std::size_t length;
    };
    // The NUL case needs the count constructor, since a plain literal would stop at the NUL and
    // give an empty string. "\xe4" is split from "a" because a hex escape would take the a as
    // another digit. Lengths matter as much as keys: "\x1b[1\x01" takes 3 of its 4 bytes, so the
    // last is left to decode as Ctrl+A.
    const Case cases[] = {
        {"a", character(U'a'), 1},
        {"中", character(U'中'), 3},
        {"😀", character(U'😀'), 4},
        {"ab", character(U'a'), 1},  // one key at a time
        {"\r", key(KeyCode::enter), 1},
        {"\n", key(KeyCode::enter), 1},
        {"\x03", key(KeyCode::interrupt), 1},
        {"\x01", control('a'), 1},
        {"\x05", control('e'), 1},
        {"\x15", control('u'), 1},
        {"\x17", control('w'), 1},
        {"\x7f", key(KeyCode::backspace), 1},
        {"\x08", key(KeyCode::backspace), 1},
        {"\t", key(KeyCode::tab), 1},
        {std::string(1, '\0'), key(KeyCode::unknown), 1},
        // xterm CSI and SS3 arrows
        {"\x1b[A", key(KeyCode::up), 3},
        {"\x1b[B", key(KeyCode::down), 3},
        {"\x1b[C", key(KeyCode::right), 3},
        {"\x1b[D", key(KeyCode::left), 3},
        {"\x1bOA", key(KeyCode::up), 3},
        {"\x1bOB", key(KeyCode::down), 3},
        {"\x1bOC", key(KeyCode::right), 3},
        {"\x1bOD", key(KeyCode::left), 3},
        // Home and End in all their forms (xterm, rxvt, the Linux console, application mode)
        {"\x1b[H", key(KeyCode::home), 3},
        {"\x1b[F", key(KeyCode::end), 3},
        {"\x1b[1~", key(KeyCode::home), 4},
        {"\x1b[4~", key(KeyCode::end), 4},
        {"\x1b[7~", key(KeyCode::home), 4},
        {"\x1b[8~", key(KeyCode::end), 4},
        {"\x1bOH", key(KeyCode::home), 3},
        {"\x1bOF", key(KeyCode::end), 3},
        {"\x1b[5~", key(KeyCode::page_up), 4},
        {"\x1b[6~", key(KeyCode::page_down), 4},
        {"\x1b[3~", key(KeyCode::delete_key), 4},
        // modifiers
        {"\x1b[1;5A", key(KeyCode::up, true), 6},
        {"\x1b[1;2B", key(KeyCode::down, true), 6},
        {"\x1b[1;3H", key(KeyCode::home, true), 6},
        {"\x1b[3;5~", key(KeyCode::delete_key, true), 6},
        {"\x1b[1;1A", key(KeyCode::up), 6},
        {"\x1bO5C", key(KeyCode::right, true), 4},
        {"\x1b[Z", key(KeyCode::tab, true), 3},
        {"\x1bx", character(U'x', true), 2},
        {"\x1b\x7f", key(KeyCode::backspace, true), 2},
        {"\x1b"
         "中",
         character(U'中', true), 4},
        {"\x1bOM", key(KeyCode::enter), 3},
        // keys with no use here are taken whole
        {"\x1b[2~", key(KeyCode::unknown), 4},
        {"\x1b[15~", key(KeyCode::unknown), 5},
        {"\x1b[200~", key(KeyCode::unknown), 6},
        {"\x1b[[A", key(KeyCode::unknown), 4},
        {"\x1bOP", key(KeyCode::unknown), 3},
        {"\x1b[?1;2c", key(KeyCode::unknown), 7},
        {"\x1b[2A", key(KeyCode::unknown), 4},
        {"\x1b[1 q", key(KeyCode::unknown), 5},
        // two escapes: the first is Esc on its own
        {"\x1b\x1b[A", key(KeyCode::escape), 1},
        // broken off: the broken part alone is taken, the byte that broke it stays
        {"\x1b[1\x01", key(KeyCode::unknown), 3},
        {"\x1bO\x01", key(KeyCode::unknown), 2},
        // not UTF-8
        {"\xff", key(KeyCode::unknown), 1},
        {"\xc0\x80", key(KeyCode::unknown), 1},
        {"\xed\xa0\x80", key(KeyCode::unknown), 3},
        {"\xe4"
         "a",
         key(KeyCode::unknown), 1},
        {"\xc2\x85", key(KeyCode::unknown), 2},  // C1 control
    };
    for (const auto& c : cases) {
        auto decoded = decode_key(c.bytes, true);
        // An ASSERT, because the lines below dereference the optional; the EXPECTs after it let
        // the remaining cases run.
        ASSERT_TRUE(decoded.has_value()) << testing::PrintToString(c.bytes);
        EXPECT_EQ(decoded->key, c.key) << testing::PrintToString(c.bytes);
        EXPECT_EQ(decoded->length, c.length) << testing::PrintToString(c.bytes);
    }
}

TEST(KeyDecoder, WaitsForTheRestOfASequenceUntilToldNothingMoreCame) {
    struct Case {
        std::string bytes;
        Key when_alone;  // the key once no more bytes can come
        std::size_t length;
    };
    // Each length here equals the whole input, so giving up on a prefix leaves no bytes to show up
    // as typed text. In the last case the Alt flag survives although the character after Esc is
    // broken off.
    const Case cases[] = {
        {"\x1b", key(KeyCode::escape), 1},          {"\x1b[", character(U'[', true), 2},  // Alt+[
        {"\x1bO", character(U'O', true), 2},                                              // Alt+O
        {"\x1b[1;", key(KeyCode::unknown), 4},      {"\x1b[[", key(KeyCode::unknown), 3},
        {"\x1bO5", key(KeyCode::unknown), 3},       {"\xe4\xb8", key(KeyCode::unknown), 2},
        {"\xf0\x9f\x98", key(KeyCode::unknown), 3}, {"\x1b\xe4", key(KeyCode::unknown, true), 2},
    };
    for (const auto& c : cases) {
        // The same bytes go in twice: a lone Esc gives nothing here, then the escape key with
        // length 1 below.
        EXPECT_EQ(decode_key(c.bytes, true), std::nullopt) << testing::PrintToString(c.bytes);
        auto decoded = decode_key(c.bytes, false);
        ASSERT_TRUE(decoded.has_value()) << testing::PrintToString(c.bytes);
        EXPECT_EQ(decoded->key, c.when_alone) << testing::PrintToString(c.bytes);
        EXPECT_EQ(decoded->length, c.length) << testing::PrintToString(c.bytes);
    }
    // Empty input stays nothing even when no more bytes can come.
    EXPECT_EQ(decode_key("", false), std::nullopt);
}

// Whatever arrives, decoding takes at least one byte and never more than there is.
TEST(KeyDecoder, ConsumesAnyBytesWhole) {
    // The seed is fixed and the engine's sequence is set by the standard, so a failing input comes
    // back on the next run.
    std::mt19937 random(20261220);
    // Introducers, digits, final letters and pieces of UTF-8, used in even rounds so that real and
    // broken sequences form often; odd rounds draw from all 256 byte values.
    const std::string alphabet = "\x1b[O;0123456789~ABCDHFZ\x7f\r\x03\xe4\xb8\xad\xff\x80";
    for (int round = 0; round < 2000; ++round) {
        std::string bytes;
        int size = 1 + static_cast<int>(random() % 24);
        for (int i = 0; i < size; ++i)
            bytes += round % 2 ? static_cast<char>(random() & 0xFF)
                               : alphabet[random() % alphabet.size()];
        std::string_view rest = bytes;
        while (!rest.empty()) {
            // False, since a prefix left at the end would otherwise give nothing and fail the
            // assertion.
            auto decoded = decode_key(rest, false);
            ASSERT_TRUE(decoded.has_value()) << testing::PrintToString(bytes);
            // A length of 0 would keep this loop running forever, and one beyond the rest would
            // make remove_prefix undefined, so both bounds are asserted first.
            ASSERT_GE(decoded->length, 1u);
            ASSERT_LE(decoded->length, rest.size());
            rest.remove_prefix(decoded->length);
        }
    }
}

}  // namespace
