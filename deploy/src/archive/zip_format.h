#pragma once
// Reading the ZIP format's own fields from raw bytes: little-endian numbers and extra fields.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

// The `count`-byte little-endian number at `bytes`.
inline std::uint64_t little_endian(const void* bytes, int count) {
    const auto* b = static_cast<const unsigned char*>(bytes);
    std::uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i) value = value << 8 | b[i];
    return value;
}

// The data of the first extra field with this id; none when there is none, or when the fields
// before it run past the end.
inline std::optional<std::string_view> find_extra_field(std::string_view extra, std::uint16_t id) {
    while (extra.size() >= 4) {
        auto field_id = static_cast<std::uint16_t>(little_endian(extra.data(), 2));
        std::size_t length = little_endian(extra.data() + 2, 2);
        if (length > extra.size() - 4) return std::nullopt;
        if (field_id == id) return extra.substr(4, length);
        extra.remove_prefix(4 + length);
    }
    return std::nullopt;
}

// Puts the 8-byte values of a ZIP64 extended information field (0x0001) in `extra` in place of
// the 32-bit fields that stand at their maximum, in the order the format gives them (size,
// compressed size, local header offset), as far as the field holds them. False when a field at
// its maximum found no value there (a ZIP64 value may itself be 0xFFFFFFFF, so the result, not
// the value, tells).
inline bool apply_zip64_values(std::string_view extra,
                               std::initializer_list<std::uint64_t*> values) {
    constexpr std::uint64_t max32 = 0xFFFFFFFF;
    bool any = false;
    for (const std::uint64_t* value : values) any = any || *value == max32;
    if (!any) return true;
    auto field = find_extra_field(extra, 0x0001);
    if (!field) return false;
    std::string_view rest = *field;
    for (std::uint64_t* value : values) {
        if (*value != max32) continue;
        if (rest.size() < 8) return false;
        *value = little_endian(rest.data(), 8);
        rest.remove_prefix(8);
    }
    return true;
}
