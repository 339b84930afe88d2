#include "dialogue/terminal.h"

#include "util/file_io.h"
#include "util/utf8.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <iterator>

namespace {

// How long the rest of an escape sequence may take to arrive before a lone Esc is assumed.
constexpr int escape_sequence_wait_ms = 100;

constexpr unsigned char esc = 0x1b;

DecodedKey taken(KeyCode code, std::size_t length, bool modified = false, char32_t character = 0) {
    return DecodedKey{Key{code, character, modified}, length};
}

std::optional<DecodedKey> decode_utf8(std::string_view bytes, bool more_may_follow) {
    std::size_t length = 0;
    std::optional<char32_t> code_point = next_code_point(bytes, length);
    bool cut_short = is_cut_short_utf8(bytes);
    if (!code_point && cut_short && more_may_follow) return std::nullopt;
    if (!code_point || *code_point <= 0x9F) return taken(KeyCode::unknown, length);  // C1 too
    return taken(KeyCode::character, length, false, *code_point);
}

// Numeric parameters of a CSI sequence, "1;5" → {1, 5}; an empty parameter counts as 1.
std::array<unsigned, 2> csi_parameters(std::string_view text) {
    std::array<unsigned, 2> values{1, 1};
    std::size_t index = 0;
    unsigned value = 0;
    bool any = false;
    for (char c : text) {
        if (c == ';') {
            if (index < 2 && any) values[index] = value;
            ++index;
            value = 0;
            any = false;
        } else {
            value = std::min(value * 10 + static_cast<unsigned>(c - '0'), 100000u);
            any = true;
        }
    }
    if (index < 2 && any) values[index] = value;
    return values;
}

std::optional<KeyCode> letter_key(char final) {
    switch (final) {
        case 'A': return KeyCode::up;
        case 'B': return KeyCode::down;
        case 'C': return KeyCode::right;
        case 'D': return KeyCode::left;
        case 'H': return KeyCode::home;
        case 'F': return KeyCode::end;
        default: return std::nullopt;
    }
}

std::optional<KeyCode> tilde_key(unsigned number) {
    switch (number) {
        case 1:
        case 7: return KeyCode::home;
        case 4:
        case 8: return KeyCode::end;
        case 3: return KeyCode::delete_key;
        case 5: return KeyCode::page_up;
        case 6: return KeyCode::page_down;
        default: return std::nullopt;
    }
}

// ESC [ parameters intermediates final.
std::optional<DecodedKey> decode_csi(std::string_view bytes, bool more_may_follow) {
    if (bytes.size() >= 3 && bytes[2] == '[') {  // the Linux console's F1 to F5: ESC [ [ A..E
        if (bytes.size() == 3) {
            if (more_may_follow) return std::nullopt;
            return taken(KeyCode::unknown, 3);
        }
        return taken(KeyCode::unknown, 4);
    }
    std::size_t i = 2;
    while (i < bytes.size() && bytes[i] >= 0x30 && bytes[i] <= 0x3F) ++i;
    std::size_t parameters_end = i;
    while (i < bytes.size() && bytes[i] >= 0x20 && bytes[i] <= 0x2F) ++i;
    if (i == bytes.size()) {
        if (more_may_follow) return std::nullopt;
        if (bytes.size() == 2) return taken(KeyCode::character, 2, true, U'[');  // Alt+[
        return taken(KeyCode::unknown, i);
    }
    char final = bytes[i];
    if (final < 0x40 || final > 0x7E) return taken(KeyCode::unknown, i);  // broken off
    std::size_t length = i + 1;
    std::string_view parameters = bytes.substr(2, parameters_end - 2);
    bool plain_parameters = std::all_of(parameters.begin(), parameters.end(),
                                        [](char c) { return (c >= '0' && c <= '9') || c == ';'; });
    if (!plain_parameters || parameters_end != i) return taken(KeyCode::unknown, length);
    auto [number, modifiers] = csi_parameters(parameters);
    bool modified = modifiers > 1;
    if (final == '~') {
        if (auto code = tilde_key(number)) return taken(*code, length, modified);
        return taken(KeyCode::unknown, length);
    }
    if (final == 'Z') return taken(KeyCode::tab, length, true);  // Shift+Tab
    if (auto code = letter_key(final); code && number == 1) return taken(*code, length, modified);
    return taken(KeyCode::unknown, length);
}

// ESC O [modifier digits] final: arrows and Home/End in the terminal's application mode.
std::optional<DecodedKey> decode_ss3(std::string_view bytes, bool more_may_follow) {
    std::size_t i = 2;
    while (i < bytes.size() && bytes[i] >= '0' && bytes[i] <= '9') ++i;
    if (i == bytes.size()) {
        if (more_may_follow) return std::nullopt;
        if (bytes.size() == 2) return taken(KeyCode::character, 2, true, U'O');  // Alt+O
        return taken(KeyCode::unknown, i);
    }
    char final = bytes[i];
    if (final < 0x40 || final > 0x7E) return taken(KeyCode::unknown, i);
    bool modified = i > 2 && csi_parameters(bytes.substr(2, i - 2))[0] > 1;
    if (final == 'M') return taken(KeyCode::enter, i + 1, modified);  // keypad Enter
    if (auto code = letter_key(final)) return taken(*code, i + 1, modified);
    return taken(KeyCode::unknown, i + 1);
}

std::optional<DecodedKey> decode_escape(std::string_view bytes, bool more_may_follow) {
    if (bytes.size() == 1) {
        if (more_may_follow) return std::nullopt;
        return taken(KeyCode::escape, 1);
    }
    if (bytes[1] == '[') return decode_csi(bytes, more_may_follow);
    if (bytes[1] == 'O') return decode_ss3(bytes, more_may_follow);
    if (static_cast<unsigned char>(bytes[1]) == esc) return taken(KeyCode::escape, 1);
    // ESC before any other key is that key with Alt held.
    auto inner = decode_key(bytes.substr(1), more_may_follow);
    if (!inner) return std::nullopt;
    inner->key.modified = true;
    inner->length += 1;
    return inner;
}

}  // namespace

std::optional<DecodedKey> decode_key(std::string_view bytes, bool more_may_follow) {
    if (bytes.empty()) return std::nullopt;
    auto first = static_cast<unsigned char>(bytes[0]);
    if (first == esc) return decode_escape(bytes, more_may_follow);
    if (first == '\r' || first == '\n') return taken(KeyCode::enter, 1);
    if (first == 3) return taken(KeyCode::interrupt, 1);
    if (first == '\t') return taken(KeyCode::tab, 1);
    if (first == 0x7F || first == 0x08) return taken(KeyCode::backspace, 1);
    if (first >= 1 && first <= 26) return taken(KeyCode::control, 1, false, U'a' + first - 1);
    if (first < 0x20) return taken(KeyCode::unknown, 1);
    if (first < 0x80) return taken(KeyCode::character, 1, false, first);
    return decode_utf8(bytes, more_may_follow);
}

// --- Raw mode -------------------------------------------------------------------------------

namespace {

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

namespace {

struct FoundTerminal {
    int fd;
    Fd owned;  // the controlling terminal, when it was opened here
};

// Standard input when it is a terminal, else the controlling terminal, opened afresh.
Result<FoundTerminal> find_terminal() {
    if (isatty(STDIN_FILENO)) return FoundTerminal{STDIN_FILENO, Fd()};
    Fd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!tty)
        return errno_error("no terminal: standard input is not one and /dev/tty cannot be opened");
    int fd = tty.get();
    return FoundTerminal{fd, std::move(tty)};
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

Status terminal_available() {
    TRY(find_terminal());
    return {};
}

Result<std::string> read_terminal_line() {
    auto found = find_terminal();
    if (!found) return std::move(found).error();
    std::string line;
    while (true) {  // byte by byte: nothing past the line is taken from the terminal
        char c;
        ssize_t n = read(found->fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno_error("cannot read from the terminal");
        if (n == 0) return Error{"the terminal's input ended", {}};
        if (c == '\n') return line;
        line += c;
    }
}

Result<std::unique_ptr<RawTerminal>> RawTerminal::open() {
    TRY_ASSIGN(FoundTerminal found, find_terminal());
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

// --- Around the prompts ----------------------------------------------------------------------

int dialogue_output() {
    if (isatty(STDOUT_FILENO)) return STDOUT_FILENO;
    if (isatty(STDIN_FILENO)) {
        int flags = fcntl(STDIN_FILENO, F_GETFL);
        if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) return STDIN_FILENO;
    }
    // Opened once and kept for the rest of the run, which draws on it until its closing prompt.
    static Fd controlling_terminal(::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC));
    return controlling_terminal ? controlling_terminal.get() : STDOUT_FILENO;
}

Status write_output(std::string_view bytes) {
    if (!write_all(dialogue_output(), bytes)) return errno_error("cannot write to the terminal");
    return {};
}

Result<std::string> read_input_line() {
    constexpr const char* unreadable = "error: unable to read user input";
    std::string line;
    // Byte by byte, so that nothing past the line is taken from a shared input.
    while (true) {
        char c;
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_error(unreadable);
        }
        if (n == 0 || c == '\n') break;
        line += c;
    }
    if (!is_valid_utf8(line)) return Error{unreadable, {"stream did not contain valid UTF-8"}};
    return line;
}
