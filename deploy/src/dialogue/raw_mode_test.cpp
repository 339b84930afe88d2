#include "dialogue/raw_mode.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

void PrintTo(const Key& key, std::ostream* out);  // keys_test.cpp

namespace {

Key key(KeyCode code) {
    return Key{code, 0, false};
}
Key character(char32_t c) {
    return Key{KeyCode::character, c, false};
}

// A real pseudo-terminal pair: the test types on the master side, the terminal is the slave.
class RawTerminalTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        initial_ = mode();
    }
    void TearDown() override {
        close(master_);
        close(slave_);
    }
    termios mode() const {
        termios m{};
        tcgetattr(slave_, &m);
        return m;
    }
    bool cooked() const {
        return (mode().c_lflag & (ICANON | ECHO | ISIG)) == (ICANON | ECHO | ISIG);
    }
    void type(std::string_view keys) {
        ASSERT_EQ(write(master_, keys.data(), keys.size()), (ssize_t)keys.size());
    }
    int master_ = -1, slave_ = -1;
    termios initial_{};
};

// Busy: a sleep would last far longer.
void pause_for(std::chrono::nanoseconds time) {
    auto until = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < until) continue;
}

// Whether typed bytes have reached the terminal's input, within a second.
bool wait_for_input(RawTerminal& terminal) {
    for (int i = 0; i < 100 && !terminal.input_pending(); ++i) usleep(10000);
    return terminal.input_pending();
}

// The next key, or nothing when reading failed.
std::optional<Key> next_key(RawTerminal& terminal) {
    Result<TerminalEvent> event = terminal.read_event();
    if (!event || event->kind != TerminalEvent::Kind::key) return std::nullopt;
    return event->key;
}

TEST_F(RawTerminalTest, ReadsKeyByKeyAndRestoresTheModeAfterwards) {
    ASSERT_TRUE(cooked());
    termios before = mode();
    {
        auto terminal = RawTerminal::open_on(slave_);
        ASSERT_TRUE(terminal) << terminal.error().text();
        EXPECT_EQ(mode().c_lflag & (ICANON | ECHO | ISIG), 0u);
        type("\x1b[A");  // a whole sequence in one write: Up
        EXPECT_EQ(next_key(**terminal), key(KeyCode::up));
        type("\x1b");  // nothing follows: a lone Esc, after the short wait
        EXPECT_EQ(next_key(**terminal), key(KeyCode::escape));
        type("中\x03\r");
        EXPECT_EQ(next_key(**terminal), character(U'中'));
        EXPECT_EQ(next_key(**terminal), key(KeyCode::interrupt));
        EXPECT_EQ(next_key(**terminal), key(KeyCode::enter));
    }
    termios after = mode();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
}

// A resize or a continuation while the prompt waits is a reason to draw it again; keys that have
// arrived are pending until taken.
TEST_F(RawTerminalTest, AResizeOrAContinuationAsksForARedraw) {
    auto terminal = RawTerminal::open_on(slave_);
    ASSERT_TRUE(terminal) << terminal.error().text();
    EXPECT_FALSE((*terminal)->input_pending());
    for (auto [signal_number, kind] : {std::pair{SIGWINCH, TerminalEvent::Kind::resized},
                                       std::pair{SIGCONT, TerminalEvent::Kind::continued}}) {
        raise(signal_number);
        Result<TerminalEvent> event = (*terminal)->read_event();
        ASSERT_TRUE(event) << event.error().text();
        EXPECT_EQ(event->kind, kind) << signal_number;
    }
    // Keys that arrived meanwhile are not lost to the redraw, nor taken apart by it.
    type("ab");
    EXPECT_TRUE(wait_for_input(**terminal));
    raise(SIGWINCH);
    std::vector<Key> keys;
    int redraws = 0;
    for (int i = 0; i < 3; ++i) {
        Result<TerminalEvent> event = (*terminal)->read_event();
        ASSERT_TRUE(event) << event.error().text();
        if (event->kind == TerminalEvent::Kind::key)
            keys.push_back(event->key);
        else
            ++redraws;
    }
    EXPECT_EQ(keys, (std::vector<Key>{character(U'a'), character(U'b')}));
    EXPECT_EQ(redraws, 1);
    EXPECT_FALSE((*terminal)->input_pending());
}

// SIGCONT puts the prompt's mode back on while a prompt is open; one that arrives as the prompt
// closes must not do so after the saved mode is back. A thread sends SIGCONT to the process while
// the terminal closes, round after round; the handler runs in this thread, the one closing.
TEST_F(RawTerminalTest, AContinuationWhileThePromptClosesLeavesTheSavedMode) {
    constexpr int rounds = 1000;
    // Signals without a pause would hold this thread in the handler; a few microseconds apart
    // they land anywhere in the close, the first at an offset that moves through the gap.
    constexpr std::chrono::nanoseconds gap(4000);
    int left_raw = 0;
    for (int round = 0; round < rounds; ++round) {
        auto terminal = RawTerminal::open_on(slave_);
        ASSERT_TRUE(terminal) << terminal.error().text();
        std::atomic<bool> ready{false}, stop{false};
        std::thread sender([&] {
            sigset_t own;
            sigemptyset(&own);
            sigaddset(&own, SIGCONT);
            pthread_sigmask(SIG_BLOCK, &own, nullptr);
            ready = true;
            pause_for(gap * (round % 20) / 20);
            while (!stop) {
                kill(getpid(), SIGCONT);
                pause_for(gap);
            }
        });
        while (!ready) continue;
        terminal->reset();
        stop = true;
        sender.join();
        if ((mode().c_lflag & (ICANON | ECHO)) != (ICANON | ECHO)) {
            ++left_raw;
            tcsetattr(slave_, TCSANOW, &initial_);
        }
    }
    EXPECT_EQ(left_raw, 0) << "of " << rounds << " rounds";
}

TEST_F(RawTerminalTest, AHangUpIsAFailure) {
    auto terminal = RawTerminal::open_on(slave_);
    ASSERT_TRUE(terminal) << terminal.error().text();
    close(master_);
    master_ = open("/dev/null", O_RDONLY);  // keeps TearDown's close harmless
    Result<TerminalEvent> event = (*terminal)->read_event();
    ASSERT_FALSE(event);
    EXPECT_FALSE(event.error().text().empty());
}

TEST_F(RawTerminalTest, TerminatingSignalsRestoreTheModeAndStillEndTheProcess) {
    for (int signal_number : {SIGTERM, SIGHUP}) {
        EXPECT_EXIT(
            {
                auto terminal = RawTerminal::open_on(slave_);
                if (!terminal) _exit(3);
                raise(signal_number);
                _exit(4);  // not reached: the signal keeps its default action
            },
            testing::KilledBySignal(signal_number), "");
        EXPECT_TRUE(cooked()) << signal_number;
    }
}

TEST_F(RawTerminalTest, SignalHandlingEndsWithRawMode) {
    {
        auto terminal = RawTerminal::open_on(slave_);
        ASSERT_TRUE(terminal) << terminal.error().text();
    }
    struct sigaction action {};
    sigaction(SIGTERM, nullptr, &action);
    EXPECT_EQ(action.sa_handler, SIG_DFL);
}

}  // namespace
