#pragma once
// Which terminal the dialogue uses: the one the prompts read keys from, and where the dialogue
// draws its prompts, the summary and the closing prompt.
#include "util/fd.h"
#include "util/result.h"

#include <string_view>

// The terminal the prompts read keys from: standard input when it is a terminal, otherwise the
// controlling terminal, opened afresh and held in `owned`.
struct PromptTerminal {
    int fd = -1;
    Fd owned;  // the controlling terminal, when it was opened here
};

// An error when standard input is no terminal and /dev/tty cannot be opened.
Result<PromptTerminal> prompt_terminal();

// Whether the prompts can have a terminal (as prompt_terminal finds one) without touching its
// mode: the error is the one RawTerminal::open would give.
Status terminal_available();

// Where the dialogue draws its prompts, the summary and the closing prompt: standard output when
// it is a terminal; otherwise the terminal the prompts read keys from (standard input when it is
// one and open for writing, else the controlling terminal), so that a run whose output goes to a
// file still shows its questions where they are answered; standard output when there is none.
int dialogue_output();

// Writes all of `bytes` to the dialogue's output, waiting while it is full.
Status write_output(std::string_view bytes);
