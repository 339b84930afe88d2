#pragma once
// An entry's name as text, taken from the central directory's own bytes.
#include <cstdint>
#include <string>
#include <string_view>

// UTF-8 when general-purpose flag bit 11 is set, taken as it is (libzip refuses, when it opens
// the archive, any such name that is not valid UTF-8); otherwise code page 437. NUL bytes come
// out as spaces, as libzip shows them: the NUL rule looks at the raw bytes.
std::string entry_name_text(std::string_view raw, std::uint16_t flags);
