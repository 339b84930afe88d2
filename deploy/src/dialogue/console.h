#pragma once
// Plain line input from standard input, for the confirmation and the closing prompt.
#include <optional>
#include <string>

// Reads up to and including the next newline, or to the end of input; returns the line without
// its newline. Nothing on a read error or when the line is not valid UTF-8, with `error` set.
std::optional<std::string> read_input_line(std::string& error);
