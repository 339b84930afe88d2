#pragma once
// The signals the installer changes for itself, and what it was started with: the service it
// starts gets the dispositions and the mask the installer was given, not the installer's own.
#include <signal.h>

// Notes the signal mask and how SIGPIPE and SIGXFSZ were set when the installer started, then
// ignores both for the installer: a closed output and a file-size limit are then failed writes
// the run reports (EPIPE, EFBIG), not signals that end it wherever it is. Called once, first
// thing in main, before any thread starts.
void ignore_write_signals();

// Adds `signal_number` to `set`, also one of the signals from 32 up to SIGRTMIN that the C library
// keeps for itself (glibc: 32 and 33), which sigaddset refuses: its posix_spawn ignores those in
// the child, and that survives exec, unless the set of signals to default names them. The set is
// the kernel's bit mask (signal N at bit N-1 of unsigned longs), set directly.
void add_reserved_signal(sigset_t& set, int signal_number);

// What a program the installer starts is to be given.
struct StartingSignals {
    // the signals the installer ignores itself but was not given ignored, and those the C library
    // keeps for itself (32 and 33), which its posix_spawn would otherwise ignore, when given at
    // their default
    sigset_t back_to_default;
    sigset_t mask;  // the signal mask the installer was started with
};

// As noted by ignore_write_signals; both sets empty when it was not called.
const StartingSignals& starting_signals();
