#pragma once
// The colour and style sequences (SGR) the program draws with on a terminal; each styled piece
// of text ends with ansi_reset.
#include <string_view>

inline constexpr std::string_view ansi_reset = "\x1b[0m";
inline constexpr std::string_view ansi_bold = "\x1b[1m";
inline constexpr std::string_view ansi_dim = "\x1b[2m";
inline constexpr std::string_view ansi_red = "\x1b[31m";
inline constexpr std::string_view ansi_green = "\x1b[32m";
inline constexpr std::string_view ansi_blue = "\x1b[34m";
inline constexpr std::string_view ansi_cyan = "\x1b[36m";
