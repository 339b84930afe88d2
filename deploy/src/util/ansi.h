#pragma once
// The colour and style sequences (SGR) the program draws with on a terminal; each styled piece
// of text ends with ansi_reset. Whether a terminal gets them, and whether it can move its cursor.
#include <string>
#include <string_view>

inline constexpr std::string_view ansi_reset = "\x1b[0m";
inline constexpr std::string_view ansi_bold = "\x1b[1m";
inline constexpr std::string_view ansi_dim = "\x1b[2m";
inline constexpr std::string_view ansi_red = "\x1b[31m";
inline constexpr std::string_view ansi_green = "\x1b[32m";
inline constexpr std::string_view ansi_blue = "\x1b[34m";
inline constexpr std::string_view ansi_cyan = "\x1b[36m";

// Colour unless NO_COLOR is set, TERM is unset or empty, or TERM is "dumb" (the values of the
// two variables, null when unset).
bool colour_wanted(const char* term, const char* no_color);

// Cursor movement and erasing (the prompts' redrawing) unless TERM is "dumb": such a terminal
// shows text as it comes, line after line.
bool cursor_movement_wanted(const char* term);

// `text` without its colour and style sequences (ESC [ … m).
std::string without_styles(std::string_view text);
