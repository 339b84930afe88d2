#pragma once
// The dialogue's two prompts, drawn on the dialogue's output (terminal.h) while the terminal is
// in raw mode: a single-line text prompt with a validator, and a single-choice list with a filter
// line.
#include "dialogue/keys.h"
#include "util/result.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct PromptAnswer {
    std::string text;        // the text prompt's answer, or the chosen option's text
    std::size_t choice = 0;  // the list prompt's answer, an index into its options
};

// Nothing when the text is accepted, else the message shown under the line.
using Validator = std::function<std::optional<std::string>(const std::string& text)>;

// A prompt that is not answered is an error: "the prompt was cancelled with Esc", "the prompt
// was interrupted with Ctrl+C", or the terminal's own when it cannot be used. Colour only where
// the terminal takes it (not with NO_COLOR, nor TERM unset, empty or "dumb"). On a terminal that
// cannot move its cursor (TERM=dumb) the prompts take their plain form: the question, then a line
// read in the terminal's own line mode, where Esc and Ctrl+C abandon the prompt as they do in the
// redrawn form, and so does the end of input; a cursor key is dropped, and Ctrl+Z stops the
// program, which asks the question again when it is continued. The redrawn form is drawn again
// when the window changes its size and when the program is continued after a stop.

// Asks for one line of text until the validator accepts it, Esc or Ctrl+C.
Result<PromptAnswer> text_prompt(std::string_view message, const Validator& validator);

// Asks for one of `options` (at least one), the first highlighted, `help` shown under the list.
Result<PromptAnswer> select_prompt(std::string_view message,
                                   const std::vector<std::string>& options, std::string_view help);

// --- The prompts' logic, without the terminal -------------------------------------------------

// A line being edited, as code points, with the cursor between them.
struct LineEditor {
    std::u32string text;
    std::size_t cursor = 0;  // 0 to text.size()

    // Insert a character, Backspace, Delete, Left, Right, Home, End, Ctrl+A (start), Ctrl+E
    // (end), Ctrl+U (erase to the start), Ctrl+W (erase the word before the cursor). Other keys,
    // and keys held with a modifier, are ignored. Whether the text changed.
    bool apply(const Key& key);
    std::string utf8() const;
    std::string utf8_before_cursor() const;
};

struct TextState {
    LineEditor line;
    std::optional<std::string> rejection;  // the validator's message, until the text changes
};

enum class PromptStep { open, answered, cancelled, interrupted };

// Enter runs the validator: a rejection keeps the prompt open with the text as it is.
PromptStep apply_text_key(TextState& state, const Key& key, const Validator& validator);

inline constexpr std::size_t select_page_size = 7;

// Indices of the options whose text contains `filter`, letter case ignored, in their order.
std::vector<std::size_t> filter_options(const std::vector<std::string>& options,
                                        std::string_view filter);

struct SelectState {
    explicit SelectState(std::vector<std::string> all_options);
    std::vector<std::string> options;
    LineEditor filter;
    std::vector<std::size_t> listed;  // the options the filter lets through
    std::size_t highlight = 0;        // a position in `listed`
};

// Up/Down wrap, Home/End, Page Up/Down by the page size with stops at the ends; Enter chooses the
// highlighted option (ignored while nothing is listed); other keys edit the filter line.
PromptStep apply_select_key(SelectState& state, const Key& key);

// --- Drawing ------------------------------------------------------------------------------

struct FrameLine {
    std::string bytes;      // text with its colour sequences
    std::size_t width = 0;  // columns the text takes, colour sequences excluded
};

struct Frame {
    std::vector<FrameLine> lines;
    std::size_t cursor_line = 0;
    std::size_t cursor_column = 0;
};

Frame text_prompt_frame(std::string_view message, const TextState& state);
Frame select_prompt_frame(std::string_view message, const SelectState& state,
                          std::string_view help);

// The bytes that replace the frame drawn before (whose cursor row is `cursor_row`, counted from
// its first row) by `frame` on a terminal `columns` wide, and update `cursor_row`. A final frame
// leaves the cursor at the start of the line below it. `rows_below_cursor`, when given, receives
// how many of the frame's rows lie below the cursor's.
std::string frame_bytes(const Frame& frame, std::size_t columns, std::size_t& cursor_row,
                        bool final, std::size_t* rows_below_cursor = nullptr);

// The cursor's row, counted from the frame's first, once the terminal has rewrapped `frame`,
// drawn by frame_bytes `drawn_columns` wide, to `columns`. Worked out from what was drawn: each
// of the frame's lines is a line of its own to the terminal, and the cursor keeps its place in
// the line it stands in; one left at the start of the row below a line that fills its last row
// stands at the start of the line below (the terminal keeps it on that row).
std::size_t rewrapped_cursor_row(const Frame& frame, std::size_t drawn_columns,
                                 std::size_t columns);
