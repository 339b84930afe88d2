#pragma once
// An entry's name as text, taken from the central directory's own bytes, and the form in which
// names (and other text from an archive) are shown in log lines and messages.
#include <cstdint>
#include <string>
#include <string_view>

// UTF-8 when general-purpose flag bit 11 is set, with every invalid sequence replaced by U+FFFD:
// each maximal subpart of one (the longest start of a valid sequence, else a single byte), so
// "\xe0\x80\xaf", an overlong "/", gives three and a cut-short "\xe2\x82" one. Otherwise code page
// 437. Control characters stay the bytes they are, as unzip writes them (log lines escape them,
// printable_text); NUL bytes come out as spaces, as libzip shows them: the NUL rule looks at the
// raw bytes.
std::string entry_name_text(std::string_view raw, std::uint16_t flags);

// `text` with every control character escaped, so that an archive can neither start a line of its
// own in the log nor send the terminal a control sequence: "\t", "\n" and "\r", "\xHH" for the
// other C0 controls, DEL and bytes that are not UTF-8, "\uHHHH" for the C1 controls. A backslash
// that would read as the start of such an escape (one before a backslash, a control character or
// one of the letters t, n, r, x, u) is doubled, so every shown text reads back as exactly one
// text. Everything else is shown as it is.
std::string printable_text(std::string_view text);
