#pragma once
// Whole lines for the dialogue: the prompts' plain form reads them from the prompts' terminal,
// the confirmation and the closing prompt from standard input.
#include "dialogue/raw_mode.h"
#include "util/result.h"

#include <string>

// A line of the prompts' plain form, and the key that ended it.
struct TerminalLine {
    enum class End {
        enter,
        escape,
        interrupt,
        continued,  // no line: the program was continued after a stop, the question is to be asked
                    // again
    };
    std::string text;  // without the key that ended it
    End end = End::enter;
};

// Reads one line from `terminal`, held in InputMode::lines: the terminal itself echoes and edits
// it, and Esc and Ctrl+C end it too; a cursor key (Esc [ …, Esc O …) is dropped and the line goes
// on. For the prompts' plain form, on a terminal that cannot redraw them. An error at the end of
// input or on a read error.
Result<TerminalLine> read_terminal_line(RawTerminal& terminal);

// Reads from standard input up to and including the next newline, or to the end of input, and
// returns the line without its newline: for the confirmation and the closing prompt. On a
// terminal a CR ends the line too: an Enter typed ahead while a prompt read key by key arrives as
// one. A read error, or a line that is not valid UTF-8, is "error: unable to read user input"
// with the reason.
Result<std::string> read_input_line();
