#pragma once
// Whole lines for the dialogue: the prompts' plain form reads them from the prompts' terminal,
// the confirmation and the closing prompt from standard input.
#include "util/result.h"

#include <string>

// Reads one line, without its newline, from the terminal the prompts read keys from, in the
// terminal's own line mode (it echoes and edits): the prompts' plain form, for a terminal that
// cannot redraw them. An error at the end of input or on a read error.
Result<std::string> read_terminal_line();

// Reads from standard input up to and including the next newline, or to the end of input, and
// returns the line without its newline: for the confirmation and the closing prompt. A read error,
// or a line that is not valid UTF-8, is "error: unable to read user input" with the reason.
Result<std::string> read_input_line();
