#pragma once
// The interactive installation dialogue: the port (checked to be free), whether to start at
// login, a summary and a confirmation.
#include "settings/config.h"
#include "util/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// An optional single "+", then one or more ASCII digits, at most 65535; leading zeros allowed.
// The text is taken as it is: no spaces anywhere.
std::optional<std::uint16_t> parse_port_answer(std::string_view text);

// True when test sockets can be bound to the port: a TCP listener on the IPv6 and then the IPv4
// any-address (reusing local addresses, so a port whose last connection is only waiting to expire
// counts as free), then UDP on both. Each is closed before the next; the first failure decides.
// On a kernel without IPv6 the IPv6 tests pass: no IPv6 socket can hold the port there.
bool is_port_free(std::uint16_t port);

// "端口: PORT 已被占用, 请更换其他端口": the dialogue's refusal, and the run's stop before the
// lookup.
std::string port_taken_message(std::uint16_t port);

// The port prompt's validator: nothing when the answer is accepted, else the rejection message.
// An empty answer stands for the default port. A port that this directory's running service
// holds over TCP (and nothing over UDP) is accepted: the run keeps or replaces that service.
std::optional<std::string> validate_port_answer(const std::string& text);

// Asks for the port and the start-at-login wish, stores both, shows the settings and waits for
// one line of confirmation. An abandoned or failed prompt is the error "出现错误，请重试" with
// what became of it; what was stored before a failure stays stored. Without any terminal, nothing
// is asked and the error says how to go on (a terminal, or `interactive: false` in the settings).
Status interactive_install(Config& config);

// Writes `diagnostic`, the words a failed dialogue ends the run with, on the terminal its prompts
// were drawn on, when standard error goes elsewhere (under nohup, to nohup.out); nothing when the
// dialogue did not begin (no terminal) or standard error is that terminal.
void show_where_the_dialogue_was(std::string_view diagnostic);
