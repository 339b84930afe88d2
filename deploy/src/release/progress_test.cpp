#include "release/progress.h"
#include "util/text_width.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <limits>

namespace {

TEST(ProgressFormat, Bytes) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0B"},
        {512, "512B"},
        {1023, "1023B"},
        {1024, "1.00 KiB"},
        {1536, "1.50 KiB"},
        {1048575, "1024.00 KiB"},  // below 1024 KiB stays in KiB
        {1048576, "1.00 MiB"},
        {268435456, "256.00 MiB"},
        {5ull << 40, "5.00 TiB"},
        {std::numeric_limits<std::uint64_t>::max(), "16.00 EiB"},
    };
    for (auto [bytes, shown] : cases) EXPECT_EQ(format_bytes(bytes), shown) << bytes;
}

TEST(ProgressFormat, Elapsed) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "00:00:00"},        {59, "00:00:59"},
        {61, "00:01:01"},       {3599, "00:59:59"},
        {86399, "23:59:59"},    {86400, "1d 00:00:00"},
        {90061, "1d 01:01:01"}, {10 * 86400 + 5, "10d 00:00:05"},
    };
    for (auto [seconds, shown] : cases) EXPECT_EQ(format_elapsed(seconds), shown) << seconds;
}

TEST(ProgressFormat, TimeLeft) {
    constexpr double minute = 60, hour = 3600, day = 86400, week = 7 * day, year = 365 * day;
    const std::pair<double, const char*> cases[] = {
        {0, "0s"},
        {0.4, "0s"},
        {1, "1s"},
        {89, "89s"},
        {89.4, "89s"},
        {89.5, "2m"},  // plus half a second reaches 1.5 minutes; at least 2 of a unit
        {90, "2m"},
        {149, "2m"},
        {150, "3m"},  // 2.5 rounds up
        {89 * minute + 29, "89m"},
        {1.5 * hour - 30, "2h"},
        {1.5 * day - 1800, "2d"},
        {1.5 * week - day / 2, "2w"},
        {1.5 * year - week / 2, "2y"},
        {40 * year, "40y"},
        {-5, "0s"},
        {std::numeric_limits<double>::quiet_NaN(), "0s"},
    };
    for (auto [seconds, shown] : cases) EXPECT_EQ(format_eta(seconds), shown) << seconds;
}

TEST(ProgressFormat, Bar) {
    struct Case {
        std::uint64_t position, total;
        std::size_t width;
        const char* shown;
    };
    const Case cases[] = {
        {0, 100, 10, "----------"},
        {1, 100, 10, ">---------"},  // any progress shows the head
        {50, 100, 10, "#####>----"},
        {99, 100, 10, "#########>"},
        {100, 100, 10, "##########"},
        {150, 100, 10, "##########"},                  // kept within the bar
        {0, 0, 10, "##########"},                      // nothing to fetch is complete
        {(1ull << 62) - 1, 1ull << 62, 7, "######>"},  // never rounded up to full
        {3, 10, 0, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_bar(c.position, c.total, c.width, false), c.shown)
            << c.position << "/" << c.total;
    EXPECT_EQ(format_bar(50, 100, 4, true), "\x1b[36m##>\x1b[0m\x1b[34m-\x1b[0m");
    EXPECT_EQ(format_bar(0, 100, 2, true), "\x1b[34m--\x1b[0m");
}

TEST(ProgressFormat, SpinnerAndWidth) {
    EXPECT_EQ(spinner_frame(0), "⠁");
    EXPECT_EQ(spinner_frame(3), "⠙");
    EXPECT_EQ(spinner_frame(28), "⠈");
    EXPECT_EQ(spinner_frame(29), "⠁");  // the frames repeat every 29 updates
    EXPECT_EQ(display_width("abc"), 3u);
    EXPECT_EQ(display_width("⠙ x"), 3u);
    EXPECT_EQ(display_width("下载/é"), 6u);
}

TEST(ProgressFormat, LinesFillTheTerminal) {
    ProgressView view;
    view.message = "Downloading https://h/x.zip";
    view.updates = 3;
    view.elapsed_seconds = 65;
    view.position = 1536;
    view.total = 3072;
    view.bytes_per_sec = 512;
    view.eta_seconds = 3;
    std::string lines = render_progress(view, 60, false);
    EXPECT_EQ(lines,
              "Downloading https://h/x.zip\n"
              "⠙ [00:01:05] [#######>------] 1.50 KiB/3.00 KiB (512B/s, 3s)");
    EXPECT_EQ(display_width(lines.substr(lines.find('\n') + 1)), 60u);

    view.finished = true;
    view.position = view.total = 0;
    view.message = "Downloaded a to b";
    EXPECT_EQ(render_progress(view, 48, false),
              "Downloaded a to b\n  [00:01:05] [##############] 0B/0B (512B/s, 3s)");
    // Narrower than the text and a bar of the least width: the text alone.
    EXPECT_EQ(render_progress(view, 44, false),
              "Downloaded a to b\n  [00:01:05] [##########] 0B/0B (512B/s, 3s)");
    for (std::size_t columns : {43, 40, 10})
        EXPECT_EQ(render_progress(view, columns, false),
                  "Downloaded a to b\n  [00:01:05] 0B/0B (512B/s, 3s)");
    EXPECT_TRUE(render_progress(view, 48, true)
                    .substr(18)
                    .starts_with("\x1b[32m \x1b[0m [00:01:05] [\x1b[36m#"));
}

TEST(RedrawLimiter, BurstsOfTwentyThenOneEachFiftyMilliseconds) {
    using namespace std::chrono_literals;
    RedrawLimiter limiter;
    auto start = RedrawLimiter::clock::now();
    limiter.refilled = start;
    int allowed = 0;
    for (int i = 0; i < 100; ++i) allowed += limiter.allow(start + std::chrono::microseconds(i));
    EXPECT_EQ(allowed, 20);
    EXPECT_FALSE(limiter.allow(start + 49ms));
    EXPECT_TRUE(limiter.allow(start + 51ms));
    EXPECT_FALSE(limiter.allow(start + 60ms));
    EXPECT_TRUE(limiter.allow(start + 101ms));  // the millisecond past 50 was kept as credit
    // A second's pause refills the burst, never beyond it.
    allowed = 0;
    for (int i = 0; i < 100; ++i)
        allowed += limiter.allow(start + 10s + std::chrono::microseconds(i));
    EXPECT_EQ(allowed, 20);
    // One update a millisecond for two seconds draws about forty times.
    allowed = 0;
    for (int i = 1; i <= 2000; ++i)
        allowed += limiter.allow(start + 20s + std::chrono::milliseconds(i));
    EXPECT_GE(allowed, 39);
    EXPECT_LE(allowed, 61);
}

std::string drain(int master) {
    std::string out;
    char buffer[4096];
    while (true) {
        pollfd fd{master, POLLIN, 0};
        if (poll(&fd, 1, 100) <= 0) return out;
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// The bar cells of a drawn second line: "#" filled, one ">" head, "-" empty.
struct DrawnBar {
    std::size_t filled = 0, head = 0, empty = 0;
};

DrawnBar bar_after(const std::string& out, std::size_t from) {
    const std::string opening = "[00:00:00] [";
    std::size_t start = out.find(opening, from) + opening.size();
    DrawnBar bar;
    for (std::size_t i = start; i < out.size() && out[i] != ']'; ++i) {
        if (out[i] == '#')
            ++bar.filled;
        else if (out[i] == '>')
            ++bar.head;
        else if (out[i] == '-')
            ++bar.empty;
    }
    return bar;
}

// A real pseudo-terminal pair `columns` wide: the display draws on `terminal`, the test reads
// `master`.
struct PseudoTerminal {
    explicit PseudoTerminal(unsigned short columns) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = columns;
        if (openpty(&master, &terminal, nullptr, nullptr, &size) != 0) master = terminal = -1;
    }
    ~PseudoTerminal() {
        close(terminal);
        close(master);
    }
    bool resize(unsigned short columns) const {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = columns;
        return ioctl(master, TIOCSWINSZ, &size) == 0;
    }
    int master = -1, terminal = -1;
};

// The display drawn on a real pseudo-terminal: in place over its lines, left on the screen.
TEST(ProgressDisplayDrawing, RedrawsInPlaceAndLeavesTheFinalState) {
    PseudoTerminal pty(80);
    ASSERT_GE(pty.master, 0);
    const int master = pty.master, terminal = pty.terminal;
    {
        ProgressDisplay display(2048, ProgressTarget{terminal, false});
        display.set_message("Downloading x");
        display.set_position(1024);
        display.finish_with_message("Downloaded x to y");
    }
    std::string out = drain(master);

    // Three drawings, each after the first going back over the two lines and clearing them.
    const std::string redraw = "\r\x1b[1A\x1b[J";
    std::size_t second = out.find(redraw), third = out.rfind(redraw);
    ASSERT_NE(second, std::string::npos) << out;
    ASSERT_NE(third, second) << out;
    EXPECT_EQ(out.substr(0, second), "Downloading x\r\n⠁ [00:00:00] [" + std::string(42, '-') +
                                         "] 0B/2.00 KiB (0B/s, 0s)");
    const std::string second_start = "Downloading x\r\n⠁ [00:00:00] [";
    EXPECT_EQ(out.substr(second + redraw.size(), second_start.size()), second_start);
    DrawnBar half = bar_after(out, second);
    EXPECT_EQ(half.head, 1u);
    EXPECT_EQ(half.filled, (half.filled + half.head + half.empty) / 2);
    EXPECT_NE(out.find("] 1.00 KiB/2.00 KiB (", second), std::string::npos);

    const std::string third_start = "Downloaded x to y\r\n  [00:00:00] [";
    EXPECT_EQ(out.substr(third + redraw.size(), third_start.size()), third_start);
    DrawnBar full = bar_after(out, third);
    EXPECT_GT(full.filled, 0u);
    EXPECT_EQ(full.head + full.empty, 0u);
    EXPECT_NE(out.find("] 2.00 KiB/2.00 KiB (", third), std::string::npos);
    EXPECT_TRUE(out.ends_with(", 0s)\r\n")) << out;    // left on the screen, the cursor below it
    EXPECT_EQ(out.find("\x1b[3"), std::string::npos);  // no colour asked for
}

// The window narrowed between two drawings: the terminal has rewrapped the lines, and the next
// drawing goes back over all the rows they take now, at the new width.
TEST(ProgressDisplayDrawing, ANarrowedWindowIsDrawnOverWhole) {
    PseudoTerminal pty(80);
    ASSERT_GE(pty.master, 0);
    const int master = pty.master, terminal = pty.terminal;
    {
        ProgressDisplay display(2048, ProgressTarget{terminal, false});
        display.set_message("Downloading " + std::string(60, 'x'));  // 72 columns
        drain(master);
        ASSERT_TRUE(pty.resize(40));
        display.set_position(1024);
        std::string out = drain(master);
        // Two rows for the message and two for the 80 columns of the second line.
        EXPECT_TRUE(out.starts_with("\r\x1b[3A\x1b[J")) << testing::PrintToString(out);
        EXPECT_NE(out.find("\r\n⠁ [00:00:00] 1.00 KiB/2.00 KiB ("), std::string::npos)
            << testing::PrintToString(out);
    }
}

// TERM=dumb: no cursor movement, but lines one below the other, the first at once, the next no
// sooner than a second and a whole percent later, and the finished state.
TEST(ProgressDisplayDrawing, APlainTerminalGetsLinesNotRedrawing) {
    PseudoTerminal pty(60);
    ASSERT_GE(pty.master, 0);
    const int master = pty.master, terminal = pty.terminal;
    {
        ProgressDisplay display(1000, ProgressTarget{terminal, false, false});
        display.set_message("Downloading x");
        for (std::uint64_t position = 1; position <= 1000; ++position)
            display.set_position(position);
        display.finish_with_message("Downloaded x to y");
    }
    std::string out = drain(master);
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = out.find("\r\n", start)) != std::string::npos;
         start = end + 2)
        lines.push_back(out.substr(start, end - start));
    ASSERT_EQ(lines.size(), 4u) << out;
    EXPECT_EQ(lines[0], "Downloading x");
    EXPECT_TRUE(lines[1].starts_with("⠁ [00:00:00] [---")) << lines[1];
    EXPECT_TRUE(lines[1].ends_with("] 0B/1000B (0B/s, 0s)")) << lines[1];
    EXPECT_EQ(lines[2], "Downloaded x to y");
    EXPECT_TRUE(lines[3].starts_with("  [00:00:00] [###")) << lines[3];
    EXPECT_TRUE(out.ends_with(", 0s)\r\n")) << out;
}

}  // namespace
