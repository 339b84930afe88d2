#include "dialogue/prompts.h"

#include "dialogue/line_input.h"
#include "dialogue/raw_mode.h"
#include "dialogue/terminal.h"
#include "util/ansi.h"
#include "util/text_width.h"
#include "util/utf8.h"

#include <fmt/format.h>
#include <unicase.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

std::string utf8_of(std::u32string_view text) {
    std::string result;
    for (char32_t c : text) append_utf8(result, c);
    return result;
}

// The text with Unicode's full case folding applied ("ß" and "SS" both become "ss"), so that a
// filter matches letters of any case in any script. Broken bytes are kept as they are.
std::string folded(std::string_view text) {
    std::size_t length = 0;
    std::uint8_t* folded = u8_casefold(reinterpret_cast<const std::uint8_t*>(text.data()),
                                       text.size(), nullptr, nullptr, nullptr, &length);
    if (folded == nullptr) return std::string(text);
    std::string result(reinterpret_cast<const char*>(folded), length);
    std::free(folded);
    return result;
}

bool is_space(char32_t c) {
    return c == U' ' || c == U'\t' || c == U'\u3000';
}

void add(FrameLine& line, std::string_view text, std::string_view style = {}) {
    if (!style.empty()) line.bytes += style;
    line.bytes += text;
    if (!style.empty()) line.bytes += ansi_reset;
    line.width += display_width(text);
}

constexpr const char* cancelled_with_esc = "the prompt was cancelled with Esc";
constexpr const char* interrupted_with_ctrl_c = "the prompt was interrupted with Ctrl+C";

// "? message " in the prompt's colours.
FrameLine question_line(std::string_view message) {
    FrameLine line;
    add(line, "?", ansi_green);
    add(line, " ");
    add(line, message, ansi_bold);
    add(line, " ");
    return line;
}

Frame single_line(FrameLine line) {
    Frame frame;
    frame.cursor_column = line.width;
    frame.lines.push_back(std::move(line));
    return frame;
}

Frame answered_frame(std::string_view message, std::string_view answer) {
    FrameLine line = question_line(message);
    add(line, answer, ansi_cyan);
    return single_line(std::move(line));
}

Frame cancelled_frame(std::string_view message) {
    FrameLine line = question_line(message);
    add(line, "<已取消>", ansi_dim);
    return single_line(std::move(line));
}

// How the terminal wants the prompts: in colour or not (NO_COLOR, TERM), redrawn in place or, on a
// terminal that cannot move its cursor (TERM=dumb), in their plain form, line after line.
struct Look {
    bool colour;
    bool redrawn;
};

Look terminal_look() {
    const char* term = std::getenv("TERM");
    return {colour_wanted(term, std::getenv("NO_COLOR")), cursor_movement_wanted(term)};
}

// Draws frames over each other on the dialogue's output, and keeps what would take the cursor
// below the frame ready for a signal that ends the program mid-prompt.
class Screen {
public:
    explicit Screen(bool colour) : colour_(colour) {}
    Status draw(const Frame& frame) { return write(frame, false); }
    Status finish(const Frame& frame) { return write(frame, true); }

    // The window changed its width: the terminal has rewrapped what was drawn, so the frame's
    // first row now lies as far above the cursor as the rewrapped frame puts it.
    void resized() {
        cursor_row_ =
            rewrapped_cursor_row(last_, drawn_columns_, terminal_columns(dialogue_output()));
    }
    // Continued after a stop: the shell has written below the prompt; draw it afresh there.
    void continued() { cursor_row_ = 0; }

private:
    Status write(Frame frame, bool final) {
        if (!colour_)
            for (FrameLine& line : frame.lines) line.bytes = without_styles(line.bytes);
        int fd = dialogue_output();
        std::size_t rows_below = 0;
        drawn_columns_ = terminal_columns(fd);
        Status written =
            write_output(frame_bytes(frame, drawn_columns_, cursor_row_, final, &rows_below));
        std::string leaving = rows_below > 0 ? fmt::format("\x1b[{}B", rows_below) : "";
        set_leaving_bytes(fd, final ? "" : leaving + "\r\n");
        last_ = std::move(frame);
        return written;
    }
    bool colour_;
    std::size_t cursor_row_ = 0;
    Frame last_;  // as drawn
    std::size_t drawn_columns_ = 80;
};

// The loop both prompts share: draw, read a key, apply it, until the prompt closes.
template <typename State, typename Apply, typename Draw, typename Answer>
Result<PromptAnswer> run_prompt(std::string_view message, State& state, Apply apply, Draw draw,
                                Answer answer) {
    std::fflush(stdout);
    TRY_ASSIGN(std::unique_ptr<RawTerminal> terminal, RawTerminal::open());
    Screen screen(terminal_look().colour);
    TRY(screen.draw(draw(state)));
    while (true) {
        Result<TerminalEvent> event = terminal->read_event();
        if (!event) {
            (void)screen.finish(cancelled_frame(message));  // the key's error is the one to tell
            return std::move(event).error();
        }
        if (event->kind != TerminalEvent::Kind::key) {
            if (event->kind == TerminalEvent::Kind::resized)
                screen.resized();
            else
                screen.continued();
            TRY(screen.draw(draw(state)));
            continue;
        }
        PromptStep step = apply(state, event->key);
        if (step == PromptStep::open) {
            // A paste arrives as many keys at once: drawn once they are all taken in, so that
            // its time grows with its length and not with the square of it.
            if (!terminal->input_pending()) TRY(screen.draw(draw(state)));
            continue;
        }
        if (step != PromptStep::answered) {
            TRY(screen.finish(cancelled_frame(message)));
            return Error{
                step == PromptStep::cancelled ? cancelled_with_esc : interrupted_with_ctrl_c, {}};
        }
        PromptAnswer answered = answer(state);
        TRY(screen.finish(answered_frame(message, answered.text)));
        return answered;
    }
}

// A line of the plain form, nothing when the question is to be asked again (continued after a
// stop), or the error of an abandoned prompt as the key-by-key form gives it.
Result<std::optional<std::string>> plain_answer_line(RawTerminal& terminal) {
    TRY_ASSIGN(TerminalLine line, read_terminal_line(terminal));
    if (line.end == TerminalLine::End::enter) return std::optional(std::move(line.text));
    if (line.end == TerminalLine::End::continued) return std::optional<std::string>();
    TRY(write_output("\n"));  // below the terminal's echo of the key
    return Error{
        line.end == TerminalLine::End::escape ? cancelled_with_esc : interrupted_with_ctrl_c, {}};
}

// The text prompt's plain form: the question, then the line the terminal itself reads, again
// after each rejection.
Result<PromptAnswer> plain_text_prompt(std::string_view message, const Validator& validator) {
    std::fflush(stdout);
    // In its mode before the question shows, so that no key typed after it is read otherwise.
    TRY_ASSIGN(std::unique_ptr<RawTerminal> terminal, RawTerminal::open(InputMode::lines));
    while (true) {
        TRY(write_output(fmt::format("? {} ", message)));
        TRY_ASSIGN(std::optional<std::string> line, plain_answer_line(*terminal));
        if (!line) continue;
        auto rejection = validator(*line);
        if (!rejection) return PromptAnswer{*line, 0};
        TRY(write_output(fmt::format("✗ {}\n", *rejection)));
    }
}

// The list prompt's plain form: the question and the options, then a line that filters them as
// typing does in the list; Enter chooses the first option listed, the first of all on an empty
// line, and asks again while the filter lists none.
Result<PromptAnswer> plain_select_prompt(std::string_view message,
                                         const std::vector<std::string>& options) {
    std::fflush(stdout);
    TRY_ASSIGN(std::unique_ptr<RawTerminal> terminal, RawTerminal::open(InputMode::lines));
    std::string question = fmt::format("? {}\n", message);
    for (const std::string& option : options) question += "  " + option + "\n";
    TRY(write_output(question));
    while (true) {
        TRY(write_output("> "));
        TRY_ASSIGN(std::optional<std::string> line, plain_answer_line(*terminal));
        if (!line) {
            TRY(write_output(question));
            continue;
        }
        std::vector<std::size_t> listed = filter_options(options, *line);
        if (!listed.empty()) return PromptAnswer{options[listed.front()], listed.front()};
    }
}

}  // namespace

// --- Line editing -----------------------------------------------------------------------------

bool LineEditor::apply(const Key& key) {
    if (key.modified) return false;
    std::size_t length = text.size();
    switch (key.code) {
        case KeyCode::character:
            text.insert(cursor, 1, key.character);
            ++cursor;
            return true;
        case KeyCode::backspace:
            if (cursor > 0) text.erase(--cursor, 1);
            break;
        case KeyCode::delete_key:
            if (cursor < text.size()) text.erase(cursor, 1);
            break;
        case KeyCode::left:
            if (cursor > 0) --cursor;
            break;
        case KeyCode::right:
            if (cursor < text.size()) ++cursor;
            break;
        case KeyCode::home: cursor = 0; break;
        case KeyCode::end: cursor = text.size(); break;
        case KeyCode::control:
            if (key.character == U'a') {
                cursor = 0;
            } else if (key.character == U'e') {
                cursor = text.size();
            } else if (key.character == U'u') {
                text.erase(0, cursor);
                cursor = 0;
            } else if (key.character == U'w') {
                std::size_t start = cursor;
                while (start > 0 && is_space(text[start - 1])) --start;
                while (start > 0 && !is_space(text[start - 1])) --start;
                text.erase(start, cursor - start);
                cursor = start;
            }
            break;
        default: break;
    }
    return text.size() != length;  // every edit but an insertion removes characters
}

std::string LineEditor::utf8() const {
    return utf8_of(text);
}

std::string LineEditor::utf8_before_cursor() const {
    return utf8_of(std::u32string_view(text).substr(0, cursor));
}

// --- The text prompt ---------------------------------------------------------------------------

PromptStep apply_text_key(TextState& state, const Key& key, const Validator& validator) {
    switch (key.code) {
        case KeyCode::escape: return PromptStep::cancelled;
        case KeyCode::interrupt: return PromptStep::interrupted;
        case KeyCode::enter:
            if (key.modified) return PromptStep::open;
            state.rejection = validator(state.line.utf8());
            return state.rejection ? PromptStep::open : PromptStep::answered;
        default:
            if (state.line.apply(key)) state.rejection.reset();  // it was about the old text
            return PromptStep::open;
    }
}

Frame text_prompt_frame(std::string_view message, const TextState& state) {
    Frame frame;
    FrameLine line = question_line(message);
    frame.cursor_column = line.width + display_width(state.line.utf8_before_cursor());
    add(line, state.line.utf8());
    frame.lines.push_back(std::move(line));
    if (state.rejection) {
        FrameLine rejection;
        add(rejection, "✗ " + *state.rejection, ansi_red);
        frame.lines.push_back(std::move(rejection));
    }
    return frame;
}

Result<PromptAnswer> text_prompt(std::string_view message, const Validator& validator) {
    if (!terminal_look().redrawn) return plain_text_prompt(message, validator);
    TextState state;
    return run_prompt(
        message, state,
        [&](TextState& s, const Key& key) { return apply_text_key(s, key, validator); },
        [&](const TextState& s) { return text_prompt_frame(message, s); },
        [](const TextState& s) {
            return PromptAnswer{s.line.utf8(), 0};
        });
}

// --- The list prompt ---------------------------------------------------------------------------

std::vector<std::size_t> filter_options(const std::vector<std::string>& options,
                                        std::string_view filter) {
    std::string wanted = folded(filter);
    std::vector<std::size_t> listed;
    for (std::size_t i = 0; i < options.size(); ++i) {
        if (folded(options[i]).find(wanted) != std::string::npos) listed.push_back(i);
    }
    return listed;
}

SelectState::SelectState(std::vector<std::string> all_options)
    : options(std::move(all_options)), listed(filter_options(options, "")) {}

PromptStep apply_select_key(SelectState& state, const Key& key) {
    const std::size_t count = state.listed.size();
    std::size_t& highlight = state.highlight;
    switch (key.code) {
        case KeyCode::escape: return PromptStep::cancelled;
        case KeyCode::interrupt: return PromptStep::interrupted;
        case KeyCode::enter:
            return count > 0 && !key.modified ? PromptStep::answered : PromptStep::open;
        case KeyCode::up:
        case KeyCode::down:
            if (key.modified || count == 0) break;  // modified arrows fall to the filter line
            highlight =
                key.code == KeyCode::up ? (highlight + count - 1) % count : (highlight + 1) % count;
            return PromptStep::open;
        case KeyCode::home:
        case KeyCode::end:
            if (count > 0) highlight = key.code == KeyCode::home ? 0 : count - 1;
            return PromptStep::open;
        case KeyCode::page_up:
            highlight = highlight > select_page_size ? highlight - select_page_size : 0;
            return PromptStep::open;
        case KeyCode::page_down:
            if (count > 0) highlight = std::min(highlight + select_page_size, count - 1);
            return PromptStep::open;
        default: break;
    }
    if (state.filter.apply(key)) {
        state.listed = filter_options(state.options, state.filter.utf8());
        if (highlight >= state.listed.size())
            highlight = state.listed.empty() ? 0 : state.listed.size() - 1;
    }
    return PromptStep::open;
}

Frame select_prompt_frame(std::string_view message, const SelectState& state,
                          std::string_view help) {
    Frame frame;
    FrameLine question = question_line(message);
    frame.cursor_column = question.width + display_width(state.filter.utf8_before_cursor());
    add(question, state.filter.utf8());
    frame.lines.push_back(std::move(question));
    // A window of one page that keeps the highlight in view.
    std::size_t first =
        state.highlight < select_page_size ? 0 : state.highlight + 1 - select_page_size;
    std::size_t last = std::min(first + select_page_size, state.listed.size());
    for (std::size_t position = first; position < last; ++position) {
        FrameLine line;
        const std::string& option = state.options[state.listed[position]];
        if (position == state.highlight)
            add(line, "> " + option, ansi_cyan);
        else
            add(line, "  " + option);
        frame.lines.push_back(std::move(line));
    }
    FrameLine help_line;
    add(help_line, help, ansi_cyan);
    frame.lines.push_back(std::move(help_line));
    return frame;
}

Result<PromptAnswer> select_prompt(std::string_view message,
                                   const std::vector<std::string>& options, std::string_view help) {
    if (!terminal_look().redrawn) return plain_select_prompt(message, options);
    SelectState state(options);
    return run_prompt(
        message, state, [](SelectState& s, const Key& key) { return apply_select_key(s, key); },
        [&](const SelectState& s) { return select_prompt_frame(message, s, help); },
        [](const SelectState& s) {
            std::size_t choice = s.listed[s.highlight];
            return PromptAnswer{s.options[choice], choice};
        });
}

// --- Drawing in place ----------------------------------------------------------------------------

std::string frame_bytes(const Frame& frame, std::size_t columns, std::size_t& cursor_row,
                        bool final, std::size_t* rows_below_cursor) {
    columns = std::max<std::size_t>(columns, 1);
    std::string out;
    if (cursor_row > 0) out += fmt::format("\x1b[{}A", cursor_row);
    out += "\r\x1b[J";
    std::size_t row = 0;      // the row the next line starts on, counted from the frame's first
    bool on_next_row = true;  // the terminal's cursor already stands at the start of that row
    WrappedPosition cursor;
    for (std::size_t i = 0; i < frame.lines.size(); ++i) {
        const FrameLine& line = frame.lines[i];
        if (!on_next_row) out += "\r\n";
        if (i == frame.cursor_line) {
            cursor = wrapped_position(line.bytes, columns, frame.cursor_column);
            cursor.row += row;
        }
        out += line.bytes;
        WrappedPosition end = wrapped_position(line.bytes, columns);
        // A line that fills its last row leaves the cursor waiting to wrap; step onto the next
        // row for real, so that the rows below are where they are counted. The next line starts
        // there, with no blank row between.
        on_next_row = end.column == columns;
        if (on_next_row) out += " \r\x1b[K";
        row += end.row + 1;
    }
    // The row the terminal's cursor stands on now.
    std::size_t written_row = on_next_row ? row : row - 1;
    if (final) {
        if (!on_next_row) out += "\r\n";
        cursor_row = 0;
        if (rows_below_cursor) *rows_below_cursor = 0;
        return out;
    }
    if (cursor.column == columns) {  // after a full row: the start of the next
        ++cursor.row;
        cursor.column = 0;
    }
    if (written_row > cursor.row) out += fmt::format("\x1b[{}A", written_row - cursor.row);
    out += "\r";
    if (cursor.column > 0) out += fmt::format("\x1b[{}C", cursor.column);
    cursor_row = cursor.row;
    if (rows_below_cursor) *rows_below_cursor = written_row - cursor.row;
    return out;
}

std::size_t rewrapped_cursor_row(const Frame& frame, std::size_t drawn_columns,
                                 std::size_t columns) {
    drawn_columns = std::max<std::size_t>(drawn_columns, 1);
    columns = std::max<std::size_t>(columns, 1);
    // Where the cursor stands in what the terminal holds: a line of the frame, a column in it.
    std::size_t line = frame.cursor_line;
    std::size_t column = frame.cursor_column;
    if (line < frame.lines.size()) {
        const FrameLine& drawn = frame.lines[line];
        // frame_bytes steps a cursor after a full row onto the next row; past the line's end, that
        // row is the next line's first (or the blank one below the frame), a line of its own.
        if (column >= drawn.width &&
            wrapped_position(drawn.bytes, drawn_columns, column).column == drawn_columns) {
            ++line;
            column = 0;
        }
    }
    std::size_t row = 0;
    for (std::size_t i = 0; i < line && i < frame.lines.size(); ++i)
        row += wrapped_position(frame.lines[i].bytes, columns).row + 1;
    if (line >= frame.lines.size()) return row;
    const FrameLine& rewrapped = frame.lines[line];
    WrappedPosition cursor = wrapped_position(rewrapped.bytes, columns, column);
    // After a full row inside the line the cursor stands where the next character goes; at the
    // line's end it waits at the end of the row.
    if (cursor.column == columns && column < rewrapped.width) ++cursor.row;
    return row + cursor.row;
}
