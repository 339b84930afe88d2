#pragma once
// What the loopback tools (the release mirror, the proxy, the DNS responder) share: each runs
// until SIGTERM or SIGINT and tells the port it serves on standard output and in a file.
#include <cstdint>
#include <string>

// Blocks SIGTERM and SIGINT, for wait_for_stop to take, and ignores SIGPIPE. Called before any
// thread starts, so that every thread blocks them.
void take_stop_signals();

// Prints the port; when `port_file` is not empty, also writes it there, whole under another name
// first, so that a reader never sees a partial number. Throws std::runtime_error on failure.
void announce_port(std::uint16_t port, const std::string& port_file);

// Returns once SIGTERM or SIGINT has arrived.
void wait_for_stop();
