#pragma once
// Text put together at compile time and held whole in the executable: a line that other programs
// read from the file itself, built from the constants the code uses.
#include <array>
#include <cstddef>
#include <string_view>

// Text built piece by piece in a constant expression. Past its capacity the expression is not
// constant, and the build fails.
class TextBuilder {
public:
    static constexpr std::size_t capacity = 4096;

    constexpr TextBuilder& append(std::string_view piece) {
        for (char c : piece) chars_.at(size_++) = c;
        return *this;
    }
    constexpr std::size_t size() const { return size_; }
    constexpr char operator[](std::size_t at) const { return chars_[at]; }

private:
    std::array<char, capacity> chars_{};
    std::size_t size_ = 0;
};

// The text that `build` (a constexpr function returning a TextBuilder) builds, in an array of its
// exact length and a closing NUL.
template <auto build>
inline constexpr auto static_text = [] {
    constexpr TextBuilder built = build();
    std::array<char, built.size() + 1> text{};
    for (std::size_t at = 0; at < built.size(); ++at) text[at] = built[at];
    return text;
}();
