#include "dialogue/raw_mode.h"

#include "dialogue/terminal.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <iterator>

namespace {

// How long the rest of an escape sequence may take to arrive before a lone Esc is assumed.
constexpr int escape_sequence_wait_ms = 100;

// The mode to put back and the raw mode to return to, readable from a signal handler.
volatile std::sig_atomic_t mode_saved = 0;
int saved_fd = -1;
termios saved_mode;
termios raw_mode;

// What a prompt last said would take the cursor below its frame, for a signal that ends the
// program mid-prompt; written as it is, so it is kept in a plain buffer.
volatile std::sig_atomic_t leaving_length = 0;
int leaving_fd = -1;
char leaving_bytes[64];

constexpr int restoring_signals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
struct sigaction previous_actions[std::size(restoring_signals)];
bool handler_installed[std::size(restoring_signals)];
struct sigaction previous_continue_action;
bool continue_handler_installed = false;

// Async-signal-safe: tcsetattr only.
void restore_saved_mode() {
    if (mode_saved) tcsetattr(saved_fd, TCSANOW, &saved_mode);
}

// Puts the terminal back and the cursor below the prompt, then lets the signal do what it would
// have done without us.
void restore_and_reraise(int signal_number) {
    restore_saved_mode();
    if (mode_saved && leaving_length > 0) {
        ssize_t ignored =
            write(leaving_fd, leaving_bytes, static_cast<std::size_t>(leaving_length));
        (void)ignored;
    }
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(signal_number, &default_action, nullptr);
    raise(signal_number);  // blocked while the handler runs, delivered as it returns
}

// Continued after a stop from outside (SIGTSTP, then fg): the shell has put its own mode on the
// terminal meanwhile, and the prompt still reads key by key. In the background, tcsetattr stops
// the program again (SIGTTOU) until it is brought to the foreground, and then goes through.
void reenter_raw_mode(int) {
    int saved_errno = errno;
    if (mode_saved) tcsetattr(saved_fd, TCSANOW, &raw_mode);
    errno = saved_errno;
}

void install_signal_handlers() {
    for (std::size_t i = 0; i < std::size(restoring_signals); ++i) {
        handler_installed[i] = false;
        struct sigaction action {};
        action.sa_handler = restore_and_reraise;
        sigemptyset(&action.sa_mask);
        for (int other : restoring_signals) sigaddset(&action.sa_mask, other);
        if (sigaction(restoring_signals[i], nullptr, &previous_actions[i]) != 0) continue;
        if (previous_actions[i].sa_handler == SIG_IGN) continue;  // e.g. SIGHUP under nohup
        handler_installed[i] = sigaction(restoring_signals[i], &action, nullptr) == 0;
    }
    struct sigaction on_continue {};
    on_continue.sa_handler = reenter_raw_mode;
    on_continue.sa_flags = SA_RESTART;
    sigemptyset(&on_continue.sa_mask);
    continue_handler_installed = sigaction(SIGCONT, &on_continue, &previous_continue_action) == 0;
}

void remove_signal_handlers() {
    for (std::size_t i = 0; i < std::size(restoring_signals); ++i) {
        if (handler_installed[i]) sigaction(restoring_signals[i], &previous_actions[i], nullptr);
        handler_installed[i] = false;
    }
    if (continue_handler_installed) sigaction(SIGCONT, &previous_continue_action, nullptr);
    continue_handler_installed = false;
    leaving_length = 0;
}

}  // namespace

void set_leaving_bytes(int fd, std::string_view bytes) {
    leaving_length = 0;
    if (bytes.size() > sizeof leaving_bytes) return;  // none rather than a part
    std::copy(bytes.begin(), bytes.end(), leaving_bytes);
    leaving_fd = fd;
    leaving_length = static_cast<std::sig_atomic_t>(bytes.size());
}

void restore_terminal_now() {
    restore_saved_mode();
}

Result<std::unique_ptr<RawTerminal>> RawTerminal::open() {
    TRY_ASSIGN(PromptTerminal found, prompt_terminal());
    std::unique_ptr<RawTerminal> terminal(new RawTerminal(found.fd, std::move(found.owned)));
    TRY(terminal->enter_raw_mode());
    return terminal;
}

Result<std::unique_ptr<RawTerminal>> RawTerminal::open_on(int fd) {
    std::unique_ptr<RawTerminal> terminal(new RawTerminal(fd, Fd()));
    TRY(terminal->enter_raw_mode());
    return terminal;
}

Status RawTerminal::enter_raw_mode() {
    termios mode;
    if (tcgetattr(fd_, &mode) != 0) return errno_error("cannot read the terminal's mode");
    termios raw = mode;
    // Keys one by one, unechoed; Ctrl+C, Ctrl+Z, Ctrl+S and Ctrl+V arrive as bytes; Enter as CR.
    raw.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~(ICRNL | INLCR | IGNCR | IXON | ISTRIP);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    saved_fd = fd_;
    saved_mode = mode;
    raw_mode = raw;
    mode_saved = 1;
    install_signal_handlers();
    if (tcsetattr(fd_, TCSANOW, &raw) != 0) {
        Error error = errno_error("cannot switch the terminal to raw mode");
        remove_signal_handlers();
        mode_saved = 0;
        return error;
    }
    raw_ = true;
    return {};
}

RawTerminal::~RawTerminal() {
    if (raw_) {
        tcsetattr(fd_, TCSANOW, &saved_mode);
        remove_signal_handlers();
        mode_saved = 0;
    }
}

Result<Key> RawTerminal::read_key() {
    while (true) {
        if (!pending_.empty()) {
            auto decoded = decode_key(pending_, true);
            if (!decoded) {
                pollfd wait{fd_, POLLIN, 0};
                int ready = poll(&wait, 1, escape_sequence_wait_ms);
                if (ready < 0 && errno == EINTR) continue;
                if (ready < 0) return errno_error("cannot wait for the terminal");
                if (ready == 0) decoded = decode_key(pending_, false);
            }
            if (decoded) {
                pending_.erase(0, decoded->length);
                return decoded->key;
            }
        }
        // One byte at a time, so that nothing typed after this prompt's keys is taken from the
        // terminal before it is this prompt's to read.
        char byte;
        ssize_t n = read(fd_, &byte, 1);
        if (n == 1) {
            pending_ += byte;
        } else if (n == 0) {
            return Error{"the terminal was closed", {}};
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd wait{fd_, POLLIN, 0};
            poll(&wait, 1, -1);
        } else if (errno != EINTR) {
            return errno_error("cannot read from the terminal");
        }
    }
}
