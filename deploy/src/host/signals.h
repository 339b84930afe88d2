#pragma once
// The signals the installer changes for itself, and what it was started with: the service it
// starts gets the dispositions and the mask the installer was given, not the installer's own.
#include <signal.h>

// Notes the signal mask and how SIGPIPE and SIGXFSZ were set when the installer started, then
// ignores both for the installer: a closed output and a file-size limit are then failed writes
// the run reports (EPIPE, EFBIG), not signals that end it wherever it is. Called once, first
// thing in main, before any thread starts.
void ignore_write_signals();

// What a program the installer starts is to be given.
struct StartingSignals {
    sigset_t back_to_default;  // the signals the installer ignores itself but was not given ignored
    sigset_t mask;             // the signal mask the installer was started with
};

// As noted by ignore_write_signals; both sets empty when it was not called.
const StartingSignals& starting_signals();
