#include "dialogue/raw_mode.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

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
    void SetUp() override { ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0); }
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
};

// The next key, or nothing when reading failed.
std::optional<Key> next_key(RawTerminal& terminal) {
    Result<Key> key = terminal.read_key();
    if (!key) return std::nullopt;
    return *key;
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

TEST_F(RawTerminalTest, AHangUpIsAFailure) {
    auto terminal = RawTerminal::open_on(slave_);
    ASSERT_TRUE(terminal) << terminal.error().text();
    close(master_);
    master_ = open("/dev/null", O_RDONLY);  // keeps TearDown's close harmless
    Result<Key> key = (*terminal)->read_key();
    ASSERT_FALSE(key);
    EXPECT_FALSE(key.error().text().empty());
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
