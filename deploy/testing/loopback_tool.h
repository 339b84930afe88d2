#pragma once
// What the loopback tools (the release mirror, the proxy, the DNS responder) share: each runs
// until SIGTERM or SIGINT and tells the port it serves on standard output and in a file.
#include <cstdint>
#include <functional>
#include <string>

// Handed the port a tool's server serves on: announces it and returns once SIGTERM or SIGINT has
// arrived, while the server still runs.
using ServeUntilStopped = std::function<void(std::uint16_t port)>;

// Runs a tool: with SIGTERM and SIGINT blocked in every thread (and SIGPIPE ignored), `serve`
// starts the server and hands its port to the ServeUntilStopped it is given. The port is printed
// and, when `port_file` is not empty, written there whole under another name first, so that a
// reader never sees a partial number. A failure (an exception) is printed as "TOOL: WHAT" on
// standard error and gives status 1; else the status is 0.
int run_until_stopped(const char* tool, const std::string& port_file,
                      const std::function<void(const ServeUntilStopped&)>& serve);
