#include "dialogue/raw_mode.h"

#include "dialogue/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <iterator>
#include <optional>
#include <string>

namespace {

// How long the rest of an escape sequence may take to arrive before a lone Esc is assumed.
constexpr int escape_sequence_wait_ms = 100;

// The mode to put back and the prompt's mode to return to, readable from a signal handler.
volatile std::sig_atomic_t mode_saved = 0;
int saved_fd = -1;
termios saved_mode;
termios raw_mode;

// The write end of the pipe that tells a waiting read_event to draw the prompt again: 'w' when
// the window was resized, 'c' when the program was continued.
volatile std::sig_atomic_t redraw_writer = -1;

// What a prompt last said would take the cursor below its frame, for a signal that ends the
// program mid-prompt; written as it is, so it is kept in a plain buffer.
volatile std::sig_atomic_t leaving_length = 0;
int leaving_fd = -1;
char leaving_bytes[64];

constexpr int restoring_signals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
struct sigaction previous_actions[std::size(restoring_signals)];
bool handler_installed[std::size(restoring_signals)];
constexpr int redrawing_signals[] = {SIGCONT, SIGWINCH};
struct sigaction previous_redraw_actions[std::size(redrawing_signals)];
bool redraw_handler_installed[std::size(redrawing_signals)];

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
// the program again (SIGTTOU) until it is brought to the foreground, and then goes through. Then,
// as after a resize, the prompt is to be drawn again.
void ask_for_redraw(int signal_number) {
    int saved_errno = errno;
    if (signal_number == SIGCONT && mode_saved) tcsetattr(saved_fd, TCSANOW, &raw_mode);
    char reason = signal_number == SIGCONT ? 'c' : 'w';
    if (redraw_writer >= 0) {
        ssize_t ignored = write(redraw_writer, &reason, 1);  // a full pipe has one already
        (void)ignored;
    }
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
    for (std::size_t i = 0; i < std::size(redrawing_signals); ++i) {
        struct sigaction action {};
        action.sa_handler = ask_for_redraw;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        redraw_handler_installed[i] =
            sigaction(redrawing_signals[i], &action, &previous_redraw_actions[i]) == 0;
    }
}

void close_redraw_writer() {
    int writer = redraw_writer;
    redraw_writer = -1;
    if (writer >= 0) close(writer);
}

void remove_signal_handlers() {
    for (std::size_t i = 0; i < std::size(restoring_signals); ++i) {
        if (handler_installed[i]) sigaction(restoring_signals[i], &previous_actions[i], nullptr);
        handler_installed[i] = false;
    }
    for (std::size_t i = 0; i < std::size(redrawing_signals); ++i) {
        if (redraw_handler_installed[i])
            sigaction(redrawing_signals[i], &previous_redraw_actions[i], nullptr);
        redraw_handler_installed[i] = false;
    }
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

Result<std::unique_ptr<RawTerminal>> RawTerminal::open(InputMode mode) {
    TRY_ASSIGN(PromptTerminal found, prompt_terminal());
    std::unique_ptr<RawTerminal> terminal(new RawTerminal(found.fd, std::move(found.owned)));
    TRY(terminal->enter_mode(mode));
    return terminal;
}

Result<std::unique_ptr<RawTerminal>> RawTerminal::open_on(int fd, InputMode mode) {
    std::unique_ptr<RawTerminal> terminal(new RawTerminal(fd, Fd()));
    TRY(terminal->enter_mode(mode));
    return terminal;
}

namespace {

termios prompt_mode(termios mode, InputMode input) {
    if (input == InputMode::lines) {
        // The terminal's own editing and echo stay; Esc and Ctrl+C end the line as bytes (VEOL2
        // counts only with IEXTEN on); of the signal keys only Ctrl+Z is left, to stop, and the
        // line typed before it is dropped with it, not left for the shell.
        mode.c_lflag |= ICANON | ECHO | IEXTEN | ISIG;
        mode.c_lflag &= ~NOFLSH;
        mode.c_cc[VINTR] = _POSIX_VDISABLE;
        mode.c_cc[VQUIT] = _POSIX_VDISABLE;
        mode.c_cc[VSUSP] = 0x1a;
        mode.c_cc[VEOL] = 0x1b;
        mode.c_cc[VEOL2] = 3;
        return mode;
    }
    // Keys one by one, unechoed; Ctrl+C, Ctrl+Z, Ctrl+S and Ctrl+V arrive as bytes; Enter as CR.
    mode.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
    mode.c_iflag &= ~(ICRNL | INLCR | IGNCR | IXON | ISTRIP);
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    return mode;
}

}  // namespace

Status RawTerminal::enter_mode(InputMode input) {
    termios mode;
    if (tcgetattr(fd_, &mode) != 0) return errno_error("cannot read the terminal's mode");
    termios changed = prompt_mode(mode, input);
    int redraw_pipe[2];
    if (pipe2(redraw_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return errno_error("cannot make a pipe for the prompt's redrawing");
    redraw_reader_ = Fd(redraw_pipe[0]);
    redraw_writer = redraw_pipe[1];
    saved_fd = fd_;
    saved_mode = mode;
    raw_mode = changed;
    mode_saved = 1;
    install_signal_handlers();
    if (tcsetattr(fd_, TCSANOW, &changed) != 0) {
        Error error = errno_error("cannot switch the terminal to raw mode");
        remove_signal_handlers();
        mode_saved = 0;
        close_redraw_writer();
        return error;
    }
    changed_ = true;
    return {};
}

RawTerminal::~RawTerminal() {
    if (!changed_) return;
    // Disarmed before the mode goes back: a SIGCONT between the two would otherwise put the
    // prompt's mode on again after it. The signals wait meanwhile, so that a terminating one still
    // finds the saved mode put back, and arrive once the previous actions are in place.
    sigset_t closing, previous;
    sigemptyset(&closing);
    for (int signal_number : restoring_signals) sigaddset(&closing, signal_number);
    for (int signal_number : redrawing_signals) sigaddset(&closing, signal_number);
    bool blocked = pthread_sigmask(SIG_BLOCK, &closing, &previous) == 0;
    remove_signal_handlers();
    mode_saved = 0;
    close_redraw_writer();
    tcsetattr(fd_, TCSANOW, &saved_mode);
    if (blocked) pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

bool RawTerminal::input_pending() {
    if (!pending_.empty()) return true;
    pollfd wait{fd_, POLLIN, 0};
    return poll(&wait, 1, 0) == 1 && (wait.revents & POLLIN);
}

Result<bool> RawTerminal::wait_for_line() {
    while (true) {
        pollfd waits[2] = {{fd_, POLLIN, 0}, {redraw_reader_.get(), POLLIN, 0}};
        int ready = poll(waits, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return errno_error("cannot wait for the terminal");
        if (waits[1].revents & POLLIN) {
            char reasons[64];
            ssize_t n = read(redraw_reader_.get(), reasons, sizeof reasons);
            if (n > 0 && std::find(reasons, reasons + n, 'c') != reasons + n) {
                tcflush(fd_, TCIFLUSH);
                return true;
            }
        }
        if (waits[0].revents & (POLLIN | POLLHUP | POLLERR)) return false;
    }
}

bool RawTerminal::drop_key_sequence() {
    // Out of line mode for a moment: the bytes after the Esc are still the terminal's unfinished
    // line. Each may take a short while to come, as in the key-by-key form.
    termios peek = raw_mode;
    peek.c_lflag &= ~ICANON;
    peek.c_cc[VMIN] = 0;
    peek.c_cc[VTIME] = escape_sequence_wait_ms / 100;
    if (tcsetattr(fd_, TCSANOW, &peek) != 0) return false;
    std::string sequence = "\x1b";
    std::optional<DecodedKey> decoded;
    while (!(decoded = decode_key(sequence, true))) {
        char byte;
        ssize_t n = read(fd_, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1) {
            decoded = decode_key(sequence, false);
            break;
        }
        sequence += byte;
    }
    tcsetattr(fd_, TCSANOW, &raw_mode);
    return decoded->length > 1 && (sequence[1] == '[' || sequence[1] == 'O');
}

Result<TerminalEvent> RawTerminal::read_event() {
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
                return TerminalEvent{TerminalEvent::Kind::key, decoded->key};
            }
        }
        // Nothing typed yet: wait for a key or for a reason to redraw.
        pollfd waits[2] = {{fd_, POLLIN, 0}, {redraw_reader_.get(), POLLIN, 0}};
        int ready = poll(waits, redraw_reader_ ? 2 : 1, -1);
        if (ready < 0 && errno != EINTR) return errno_error("cannot wait for the terminal");
        if (ready > 0 && redraw_reader_ && (waits[1].revents & POLLIN)) {
            char reasons[64];
            ssize_t n = read(redraw_reader_.get(), reasons, sizeof reasons);
            bool continued = n > 0 && std::find(reasons, reasons + n, 'c') != reasons + n;
            if (n > 0)
                return TerminalEvent{
                    continued ? TerminalEvent::Kind::continued : TerminalEvent::Kind::resized, {}};
        }
        if (ready <= 0 || !(waits[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        // One byte at a time, so that nothing typed after this prompt's keys is taken from the
        // terminal before it is this prompt's to read.
        char byte;
        ssize_t n = read(fd_, &byte, 1);
        if (n == 1) {
            pending_ += byte;
        } else if (n == 0) {
            return Error{"the terminal was closed", {}};
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return errno_error("cannot read from the terminal");
        }
    }
}
