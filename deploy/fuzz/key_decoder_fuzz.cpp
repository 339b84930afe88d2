// The terminal key decoder on arbitrary bytes, with and without more bytes to come: it takes at
// least one byte and never more than it was given, always decides when nothing more can come, and
// a key it has decided on reads the same from its own bytes alone.
#include "dialogue/keys.h"

#include <cstdint>
#include <cstdlib>

namespace {

void check_key(const Key& key) {
    if (key.code != KeyCode::character) return;
    char32_t c = key.character;
    bool printable = c >= 0x20 && c != 0x7F && (c < 0x80 || c > 0x9F) && c <= 0x10FFFF &&
                     (c < 0xD800 || c > 0xDFFF);
    if (!printable) std::abort();
}

void check_decoded(std::string_view bytes, bool more_may_follow) {
    std::optional<DecodedKey> decoded = decode_key(bytes, more_may_follow);
    if (!decoded) {
        if (!bytes.empty() && !more_may_follow) std::abort();  // nothing to wait for
        return;
    }
    if (bytes.empty() || decoded->length < 1 || decoded->length > bytes.size()) std::abort();
    check_key(decoded->key);
    // Taken from its own bytes, a key is the same key; only a sequence that a later byte broke
    // off ("ESC [" then ESC, unknown) may read as another key when nothing follows (Alt+[).
    auto alone = decode_key(bytes.substr(0, decoded->length), false);
    if (!alone || alone->length != decoded->length) std::abort();
    if (decoded->key.code != KeyCode::unknown && alone->key != decoded->key) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    check_decoded(bytes, true);
    check_decoded(bytes, false);
    // The whole buffer, key by key, as the reader takes it when the input has ended.
    while (!bytes.empty()) {
        auto decoded = decode_key(bytes, false);
        if (!decoded || decoded->length > bytes.size()) std::abort();
        check_key(decoded->key);
        bytes.remove_prefix(decoded->length);
    }
    return 0;
}
