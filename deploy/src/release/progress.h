#pragma once
// The download's two-line progress display on a terminal:
//   {msg}
//   {spinner} [{elapsed}] [{bar}] {bytes}/{total_bytes} ({bytes_per_sec}, {eta})
// redrawn in place, at most one redraw per 50 ms on average with bursts of up to 20.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// "512B" below 1024, else divided by 1024 (at most 8 times) with two decimals: "1.50 KiB".
std::string format_bytes(std::uint64_t bytes);
// "HH:MM:SS", and from one day on "Nd HH:MM:SS" with the hours past the last whole day.
std::string format_elapsed(std::uint64_t seconds);
// A whole number and a unit letter (y, w, d, h, m, s): the largest unit U for which the time
// plus half the next smaller unit is at least 1.5 U, at least 2 of it; else seconds.
std::string format_eta(double seconds);
// `width` cells: "#" for the filled ones, one ">" head while partly filled, "-" for the rest;
// filled and head cyan, the rest blue, when `colour`.
std::string format_bar(std::uint64_t position, std::uint64_t total, std::size_t width, bool colour);
// The spinner character shown after `updates` position updates.
std::string_view spinner_frame(std::uint64_t updates);

// What one drawing of the display shows.
struct ProgressView {
    std::string_view message;
    std::uint64_t updates = 0;
    bool finished = false;
    std::uint64_t elapsed_seconds = 0;
    std::uint64_t position = 0;
    std::uint64_t total = 0;
    std::uint64_t bytes_per_sec = 0;
    double eta_seconds = 0;
};

// The two lines, joined by "\n" and without a final line break; the bar takes what the second
// line leaves of `columns`, and is left out, with its brackets, where that is fewer than
// min_bar_width cells.
inline constexpr std::size_t min_bar_width = 10;
std::string render_progress(const ProgressView& view, std::size_t columns, bool colour);

// A token bucket of redraws: 20 at once, one more each 50 ms.
struct RedrawLimiter {
    using clock = std::chrono::steady_clock;
    static constexpr int burst = 20;
    static constexpr std::chrono::milliseconds interval{50};
    int tokens = burst;
    clock::time_point refilled;  // the time up to which tokens have been credited
    bool allow(clock::time_point now);
};

// Where a display draws: a terminal's descriptor, or -1 for nowhere.
struct ProgressTarget {
    int fd = -1;
    bool colour = false;
    // Redrawn in place; else, on a terminal that cannot move its cursor, plain lines: the message
    // when it changes and the second line at most once a second and once a whole percent, and
    // both once finished.
    bool redrawn = true;
};

// Standard error when it is a terminal, with colour when the terminal shows it and redrawn in
// place unless it is TERM=dumb (colour_wanted, cursor_movement_wanted, util/ansi.h).
ProgressTarget stderr_progress_target();

class ProgressDisplay {
public:
    using clock = std::chrono::steady_clock;
    ProgressDisplay(std::uint64_t total, ProgressTarget target);
    // Ends the lines drawn, so that what follows (a diagnostic) starts on a line of its own.
    ~ProgressDisplay();
    ProgressDisplay(const ProgressDisplay&) = delete;
    ProgressDisplay& operator=(const ProgressDisplay&) = delete;

    void set_message(std::string message);
    // Cheap when no redraw is due: called for every chunk of the body.
    void set_position(std::uint64_t position);
    // Position to total, the message replaced, drawn one last time and left on the screen.
    void finish_with_message(std::string message);

private:
    ProgressView view(clock::time_point now) const;
    void draw(clock::time_point now, bool force);
    void write_plain_lines(clock::time_point now, bool force);
    void record_rate(clock::time_point now);
    void release_terminal();

    ProgressTarget target_;
    std::uint64_t total_;
    std::uint64_t position_ = 0;
    std::uint64_t updates_ = 0;
    std::string message_;
    bool finished_ = false;
    clock::time_point started_;
    RedrawLimiter limiter_;
    clock::time_point sample_time_;
    std::uint64_t sample_position_ = 0;
    double rate_ = 0;  // bytes per second, smoothed
    bool rate_known_ = false;
    std::size_t drawn_rows_ = 0;     // rows the last drawing took, 0 before the first
    std::string drawn_lines_;        // what the last drawing wrote
    std::size_t drawn_columns_ = 0;  // the terminal's width then
    // Plain lines: what was written last, and when.
    std::optional<std::string> written_message_;
    std::optional<std::uint64_t> written_percent_;
    clock::time_point written_at_;
};
