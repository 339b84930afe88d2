/*
 * Turns a transfer's byte count into a two-line status and keeps it current on a terminal. Each
 * position update feeds a smoothed rate and then asks for a drawing; a snapshot of the state is
 * formatted by free functions that touch no terminal, and the result is written over the previous
 * drawing or, without cursor movement, as further lines. Drawing in place relies on the rows, text
 * and width remembered from the last time, while a token bucket holds back most frequent updates.
 * With a negative descriptor the state is kept but nothing is drawn.
 */
#include "release/progress.h"

#include "util/ansi.h"
#include "util/file_io.h"
#include "util/text_width.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Frames advance with position updates, not with time; a glyph listed twice in a row stays for two
// updates.
constexpr std::array<std::string_view, 29> spinner_frames = {
    "⠁", "⠁", "⠉", "⠙", "⠚", "⠒", "⠂", "⠂", "⠒", "⠲", "⠴", "⠤", "⠄", "⠄", "⠤",
    "⠠", "⠠", "⠤", "⠦", "⠖", "⠒", "⠐", "⠐", "⠒", "⠓", "⠋", "⠉", "⠈", "⠈"};
constexpr std::string_view spinner_finished = " ";

// Empty text adds no escape sequences either, so a full bar carries no blue pair for its missing
// rest.
void append_styled(std::string& out, std::string_view text, std::string_view style, bool colour) {
    if (text.empty()) return;
    if (colour) out += style;
    out += text;
    if (colour) out += ansi_reset;
}

}  // namespace

std::string format_bytes(std::uint64_t bytes) {
    static constexpr const char* prefixes[] = {"Ki", "Mi", "Gi", "Ti", "Pi", "Ei", "Zi", "Yi"};
    if (bytes < 1024) return fmt::format("{}B", bytes);
    double value = static_cast<double>(bytes);
    int divisions = 0;
    // At least one division happens, as smaller values have returned, so the index below starts at
    // 0: 1536 becomes 1.5 after one division and prints as "1.50 KiB". The largest 64-bit value
    // stops at 16 Ei.
    while (value >= 1024 && divisions < 8) {
        value /= 1024;
        ++divisions;
    }
    return fmt::format("{:.2f} {}B", value, prefixes[divisions - 1]);
}

std::string format_elapsed(std::uint64_t seconds) {
    // For 90061 seconds: one day, 25 % 24 = 1 hour, 1501 % 60 = 1 minute and 1 second.
    std::uint64_t s = seconds % 60, m = seconds / 60 % 60, h = seconds / 3600 % 24;
    std::uint64_t days = seconds / 86400;
    if (days > 0) return fmt::format("{}d {:02}:{:02}:{:02}", days, h, m, s);
    return fmt::format("{:02}:{:02}:{:02}", h, m, s);
}

std::string format_eta(double seconds) {
    struct Unit {
        double seconds;
        char letter;
    };
    static constexpr Unit units[] = {{365 * 86400.0, 'y'}, {7 * 86400.0, 'w'}, {86400.0, 'd'},
                                     {3600.0, 'h'},        {60.0, 'm'},        {1.0, 's'}};
    constexpr std::size_t last = std::size(units) - 1;
    if (!(seconds > 0)) seconds = 0;  // also NaN
    std::size_t chosen = last;
    for (std::size_t i = 0; i < last; ++i) {
        // With 89.5 s the minute qualifies, as 89.5 + 0.5 reaches 90; the count then rounds to 1
        // and is raised to 2 below, giving "2m".
        if (seconds + units[i + 1].seconds / 2 >= units[i].seconds * 1.5) {
            chosen = i;
            break;
        }
    }
    double count = std::round(seconds / units[chosen].seconds);
    if (chosen != last) count = std::max(count, 2.0);
    // Also keeps the conversion to an integer defined, which it would not be for infinity or a
    // value past 64 bits.
    count = std::min(count, 1e18);  // an estimate from a stalled transfer
    return fmt::format("{}{}", static_cast<std::uint64_t>(count), units[chosen].letter);
}

std::string format_bar(std::uint64_t position, std::uint64_t total, std::size_t width,
                       bool colour) {
    // f = position / total kept within [0, 1], 1 when total is 0; filled = floor(f * width),
    // worked out in integers so that a nearly complete bar does not round up to a full one.
    __extension__ using wide = unsigned __int128;
    std::size_t filled = width;
    // The product can pass 64 bits: at position 2^62 - 1 of 2^62 and width 7 it nears 7 * 2^62,
    // and the quotient is 6, leaving the last cell to the head.
    if (total > 0 && position < total)
        filled = static_cast<std::size_t>(static_cast<wide>(position) * width / total);
    bool head = filled < width && position > 0;  // f * width > 0 and not yet full
    std::string done(filled, '#');
    if (head) done += '>';
    // Cannot wrap below zero, because a head exists only while filled is less than width.
    std::string rest(width - filled - (head ? 1 : 0), '-');
    std::string out;
    append_styled(out, done, ansi_cyan, colour);
    append_styled(out, rest, ansi_blue, colour);
    return out;
}

std::string_view spinner_frame(std::uint64_t updates) {
    return spinner_frames[updates % spinner_frames.size()];
}

std::string render_progress(const ProgressView& view, std::size_t columns, bool colour) {
    std::string_view spinner = view.finished ? spinner_finished : spinner_frame(view.updates);
    std::string before = fmt::format(" [{}] [", format_elapsed(view.elapsed_seconds));
    std::string after =
        fmt::format("] {}/{} ({}/s, {})", format_bytes(view.position), format_bytes(view.total),
                    format_bytes(view.bytes_per_sec), format_eta(view.eta_seconds));
    // The text around the bar is ASCII, so its bytes equal its columns; the spinner glyph takes
    // several bytes and has to be measured.
    std::size_t others = display_width(spinner) + before.size() + after.size();
    std::size_t bar_width = columns > others ? columns - others : 0;

    std::string out(view.message);
    out += '\n';
    append_styled(out, spinner, ansi_green, colour);
    if (bar_width < min_bar_width) {  // too narrow for a bar that says anything: the text alone
        // Drops the " [" that would open the bar and the "]" that would close it.
        out += before.substr(0, before.size() - 2);
        out += after.substr(1);
        return out;
    }
    out += before;
    out += format_bar(view.position, view.total, bar_width, colour);
    out += after;
    return out;
}

// A refusal changes nothing, so waiting time keeps adding up. With no tokens and 51 ms gone, one
// is credited and spent, and refilled moves on by 50 ms only; the spare millisecond counts towards
// the next. Credit is capped at the burst before the token is taken.
bool RedrawLimiter::allow(clock::time_point now) {
    if (now < refilled) return false;
    auto elapsed = now - refilled;
    if (tokens == 0 && elapsed < interval) return false;
    auto credited = elapsed / interval;
    tokens = static_cast<int>(std::min<std::int64_t>(burst, tokens + credited) - 1);
    refilled = now - elapsed % interval;
    return true;
}

ProgressTarget stderr_progress_target() {
    // The default target has descriptor -1, so a display given it draws nothing.
    if (!isatty(STDERR_FILENO)) return {};
    const char* term = std::getenv("TERM");
    return {STDERR_FILENO, colour_wanted(term, std::getenv("NO_COLOR")),
            cursor_movement_wanted(term)};
}

namespace {

// A display is not worth failing the download for: write errors are ignored.
void put_text(int fd, std::string_view text) {
    (void)write_all(fd, text);
}

}  // namespace

ProgressDisplay::ProgressDisplay(std::uint64_t total, ProgressTarget target)
    : target_(target), total_(total), started_(clock::now()) {
    limiter_.refilled = started_;
    // Left at the clock's epoch, the first sample would span far more than the transfer and its
    // rate would come out near zero.
    sample_time_ = started_;
}

ProgressDisplay::~ProgressDisplay() {
    release_terminal();
}

// A drawing ends without a line break, the cursor still on its last row. Clearing the count first
// makes a second call do nothing, so finishing and then destroying adds one break. Plain lines
// leave the count at 0 and need none.
void ProgressDisplay::release_terminal() {
    if (drawn_rows_ == 0) return;
    drawn_rows_ = 0;
    put_text(target_.fd, "\n");
}

void ProgressDisplay::set_message(std::string message) {
    message_ = std::move(message);
    if (target_.fd >= 0) draw(clock::now(), false);
}

void ProgressDisplay::set_position(std::uint64_t position) {
    // The clamp also keeps total_ - position_ in view() from wrapping.
    position_ = std::min(position, total_);
    ++updates_;
    if (target_.fd < 0) return;
    auto now = clock::now();
    record_rate(now);
    draw(now, false);
}

void ProgressDisplay::finish_with_message(std::string message) {
    message_ = std::move(message);
    position_ = total_;
    finished_ = true;
    if (target_.fd < 0) return;
    draw(clock::now(), true);
    release_terminal();
}

void ProgressDisplay::record_rate(clock::time_point now) {
    // An exponentially weighted rate over samples at least 100 ms apart; a three-second
    // time constant follows changes without jumping at every pause.
    auto since = now - sample_time_;
    if (since < std::chrono::milliseconds(100)) return;
    double seconds = std::chrono::duration<double>(since).count();
    // A position that moved backwards counts as a rate of 0 instead of a wrapped difference.
    double current =
        static_cast<double>(position_ - std::min(sample_position_, position_)) / seconds;
    // The first sample is taken whole, so that the rate does not have to climb from zero.
    if (!rate_known_) {
        rate_ = current;
        rate_known_ = true;
    } else {
        // The weight grows with the gap: about 0.03 after 100 ms, 0.63 after three seconds.
        rate_ += (1 - std::exp(-seconds / 3.0)) * (current - rate_);
    }
    sample_time_ = now;
    sample_position_ = position_;
}

ProgressView ProgressDisplay::view(clock::time_point now) const {
    double elapsed = std::chrono::duration<double>(now - started_).count();
    double rate = rate_;
    // Until a first sample exists, and again once finished, the average since the start is shown.
    if (finished_ || !rate_known_)
        rate = elapsed > 0 ? static_cast<double>(position_) / elapsed : 0;
    ProgressView view;
    // Only a view of message_, so the snapshot must be used before the message changes.
    view.message = message_;
    view.updates = updates_;
    view.finished = finished_;
    view.elapsed_seconds = static_cast<std::uint64_t>(elapsed);
    view.position = position_;
    view.total = total_;
    view.bytes_per_sec = static_cast<std::uint64_t>(rate);
    view.eta_seconds = finished_ || rate <= 0 ? 0 : static_cast<double>(total_ - position_) / rate;
    return view;
}

void ProgressDisplay::draw(clock::time_point now, bool force) {
    if (!target_.redrawn) return write_plain_lines(now, force);
    std::size_t columns = terminal_columns(target_.fd);
    // A window that changed its width has rewrapped the lines drawn last: they are gone over at
    // once, as many rows as they take now.
    bool resized = drawn_rows_ > 0 && columns != drawn_columns_;
    if (resized) drawn_rows_ = rows_taken(drawn_lines_, columns);
    // The limiter is asked first, so forced and resized drawings spend a token too when there is
    // one.
    if (!limiter_.allow(now) && !force && !resized) return;
    std::string lines = render_progress(view(now), columns, target_.colour);
    std::string out;
    if (drawn_rows_ > 0) {
        // Back to the start of the first line drawn last time, and clear from there down.
        out += '\r';
        // The cursor is on the last of the rows, so four rows need a move of three.
        if (drawn_rows_ > 1) out += fmt::format("\x1b[{}A", drawn_rows_ - 1);
        out += "\x1b[J";
    }
    out += lines;
    put_text(target_.fd, out);
    drawn_rows_ = rows_taken(lines, columns);
    drawn_lines_ = std::move(lines);
    drawn_columns_ = columns;
}

void ProgressDisplay::write_plain_lines(clock::time_point now, bool force) {
    std::uint64_t percent = total_ == 0 ? 100 : position_ * 100 / total_;
    // The first call is always due; written_at_ is read only once a percentage has been written.
    bool due = force || !written_percent_ ||
               (percent != *written_percent_ && now - written_at_ >= std::chrono::seconds(1));
    if (!due) return;
    std::string lines = render_progress(view(now), terminal_columns(target_.fd), target_.colour);
    std::size_t second_line = lines.find('\n') + 1;
    std::string out;
    // An unset written_message_ differs from every string, so the first output includes the
    // message.
    if (written_message_ != message_) out += lines.substr(0, second_line);
    out += lines.substr(second_line);
    out += '\n';
    put_text(target_.fd, out);
    written_message_ = message_;
    written_percent_ = percent;
    written_at_ = now;
}
