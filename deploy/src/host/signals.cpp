#include "host/signals.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <initializer_list>

namespace {

StartingSignals& noted() {
    static StartingSignals signals = [] {
        StartingSignals empty;
        sigemptyset(&empty.back_to_default);
        sigemptyset(&empty.mask);
        return empty;
    }();
    return signals;
}

// The C library's own signals (add_reserved_signal): sigaction refuses them, so the kernel is
// asked how they were given.
bool given_default(int signal_number) {
    struct {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        unsigned long mask;
    } given{};
    return syscall(SYS_rt_sigaction, signal_number, nullptr, &given, sizeof given.mask) == 0 &&
           given.handler == SIG_DFL;
}

}  // namespace

void add_reserved_signal(sigset_t& set, int signal_number) {
    constexpr int bits = 8 * sizeof(unsigned long);
    auto* words = reinterpret_cast<unsigned long*>(&set);
    words[(signal_number - 1) / bits] |= 1ul << ((signal_number - 1) % bits);
}

void ignore_write_signals() {
    StartingSignals& signals = noted();
    pthread_sigmask(SIG_SETMASK, nullptr, &signals.mask);
    for (int signal_number : {SIGPIPE, SIGXFSZ}) {
        struct sigaction ignore {
        }, given{};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        if (sigaction(signal_number, &ignore, &given) != 0) continue;
        // A handler cannot have been inherited through exec: what was given is ignored or default.
        if (given.sa_handler != SIG_IGN) sigaddset(&signals.back_to_default, signal_number);
    }
    for (int signal_number = 32; signal_number < SIGRTMIN; ++signal_number)
        if (given_default(signal_number))
            add_reserved_signal(signals.back_to_default, signal_number);
}

const StartingSignals& starting_signals() {
    return noted();
}
