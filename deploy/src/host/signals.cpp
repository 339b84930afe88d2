/*
 * Records the signal state this process inherited before changing two dispositions for itself. The
 * writer and the reader share the one static record in noted(), whose sets start out empty, so
 * reading before the noting yields empty sets.
 */
#include "host/signals.h"

#include <pthread.h>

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

}  // namespace

void ignore_write_signals() {
    StartingSignals& signals = noted();
    // With no new set given, this only reads the mask.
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
}

const StartingSignals& starting_signals() {
    return noted();
}
