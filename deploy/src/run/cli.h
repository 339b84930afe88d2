#pragma once
// The command line: --port, --auto-launch, --interactive, with help and version.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

struct Args {
    std::optional<std::uint16_t> port;
    std::optional<bool> auto_launch;
    bool interactive = false;
};

// The parsed command line, or the exit status when the parse ended the run: 0 after help or
// version (printed to `out`), 2 after a rejection (printed with a hint to --help to `err`).
using ParseResult = std::variant<Args, int>;

// `arguments` starts with the program's own path.
ParseResult parse_args(const std::vector<std::string>& arguments, std::ostream& out,
                       std::ostream& err);

// The --port rule: an optional sign, decimal digits, a value from 0 to 65535.
std::optional<std::uint16_t> parse_port_option(const std::string& text);

// The --auto-launch rule: exactly "true" or "false".
std::optional<bool> parse_auto_launch_option(const std::string& text);
