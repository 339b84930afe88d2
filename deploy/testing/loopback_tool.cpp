/*
 * Carries a tool's server through its life: the stop signals are blocked, the callback starts the
 * server, its port is announced, and the calling thread sleeps in sigwait. Returning from that
 * wait lets `serve` unwind, so the server ends through its ordinary destructors and not inside a
 * signal handler.
 */
#include "loopback_tool.h"

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>

namespace {

sigset_t stop_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    return signals;
}

void take_stop_signals() {
    sigset_t signals = stop_signals();
    // A blocked signal stays pending instead of ending the process, so a SIGTERM that arrives
    // before sigwait is still received there.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

void announce_port(std::uint16_t port, const std::string& port_file) {
    // std::endl flushes, so a reader on a pipe gets the port while the tool runs on.
    std::cout << port << std::endl;
    if (port_file.empty()) return;
    std::string partial = port_file + ".partial";
    std::ofstream(partial) << port << "\n";
    // The stream above is a temporary, closed at the end of its statement, so the number is in the
    // file before the rename puts it in place in one step.
    if (std::rename(partial.c_str(), port_file.c_str()) != 0)
        throw std::runtime_error("cannot write " + port_file);
}

void wait_for_stop() {
    sigset_t signals = stop_signals();
    int received = 0;
    sigwait(&signals, &received);
}

}  // namespace

int run_until_stopped(const char* tool, const std::string& port_file,
                      const std::function<void(const ServeUntilStopped&)>& serve) {
    take_stop_signals();  // before any thread starts, so that every thread blocks them
    try {
        serve([&](std::uint16_t port) {
            announce_port(port, port_file);
            wait_for_stop();
        });
    } catch (const std::exception& error) {
        std::cerr << tool << ": " << error.what() << "\n";
        return 1;
    }
    return 0;
}
