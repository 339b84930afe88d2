/*
 * Turns the command line into Args, or into an exit status once help, the version or a rejection
 * has been printed. parse_args describes the options to CLI11, scans for flags written with a
 * value, and only then lets CLI11 parse. The port and auto-launch values stay text inside CLI11:
 * the two parse_..._option functions first serve as checks on that text and are called again
 * afterwards for the value. Help comes from HelpFormatter, which lists the options in the order
 * they were registered.
 */
#include "run/cli.h"

#include "run/failure.h"
#include "settings/config.h"
#include "util/number.h"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <ostream>

namespace {

constexpr const char* about = "Kestrix 的后端配置项";
constexpr const char* usage = "Usage: kestrix-deploy [OPTIONS]";

// Help in the installer's own layout: about text, usage, then every option with its help text
// in one aligned column, help and version last.
class HelpFormatter : public CLI::FormatterBase {
public:
    std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
        std::vector<std::pair<std::string, std::string>> rows;
        for (const CLI::Option* option : app->get_options()) {
            // front() needs a name to be there, so each option must be registered with both a
            // short and a long one.
            std::string left =
                "-" + option->get_snames().front() + ", --" + option->get_lnames().front();
            if (!option->get_option_text().empty()) left += " <" + option->get_option_text() + ">";
            rows.emplace_back(left, option->get_description());
        }
        std::size_t width = 0;
        for (const auto& row : rows) width = std::max(width, row.first.size());
        std::string help = std::string(about) + "\n\n" + usage + "\n\nOptions:\n";
        // The gap grows as the left part shrinks: "-a, --auto-launch <AUTO_LAUNCH>" has 31
        // characters and gets 2 spaces, "-p, --port <PORT>" has 17 and gets 31 - 17 + 2 = 16.
        for (const auto& [left, text] : rows)
            help += "  " + left + std::string(width - left.size() + 2, ' ') + text + "\n";
        return help;
    }
};

// The first flag of `app` (an option that takes no value) given as "-f=…" or "--flag=…" before
// any "--", as it was written.
std::optional<std::string> flag_given_a_value(const CLI::App& app,
                                              const std::vector<std::string>& arguments) {
    for (const auto& argument : arguments) {
        if (argument == "--") break;
        for (const CLI::Option* option : app.get_options()) {
            // Skips the options that do take a value, so "--port=8080" passes.
            if (option->get_expected_max() != 0) continue;
            std::vector<std::string> names;
            for (const auto& name : option->get_snames()) names.push_back("-" + name);
            for (const auto& name : option->get_lnames()) names.push_back("--" + name);
            for (const auto& name : names) {
                if (argument.starts_with(name + "=")) return name;
            }
        }
    }
    return std::nullopt;
}

// The rejection: the reason and a hint to --help on `err`, and the status.
int rejected(std::ostream& err, std::string_view reason) {
    err << "error: " << reason << "\n\n" << usage << "\n\nFor more information, try '--help'.\n";
    return exit_usage;
}

}  // namespace

// Strips at most one sign, then reads the rest as decimal: "+8080" gives 8080, while "-1" reads as
// 1 and is refused for its sign. The limit of 65535 is what lets the result fit the 16-bit cast.
std::optional<std::uint16_t> parse_port_option(const std::string& text) {
    std::string_view digits = text;
    bool negative = false;
    if (digits.starts_with('+') || digits.starts_with('-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // Any number of digits, leading zeros included; "-0" is 0.
    auto value = parse_decimal(digits, 65535);
    if (!value || (negative && *value != 0)) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

std::optional<bool> parse_auto_launch_option(const std::string& text) {
    if (text == "true") return true;
    if (text == "false") return false;
    return std::nullopt;
}

ParseResult parse_args(const std::vector<std::string>& arguments, std::ostream& out,
                       std::ostream& err) {
    CLI::App app(about, program_name);
    app.formatter(std::make_shared<HelpFormatter>());
    // CLI11 registers a help flag of its own at construction. It is removed here and added again
    // after the other options, or help would be listed first.
    app.set_help_flag();

    std::string port_text, auto_launch_text;
    bool interactive = false;
    auto* port =
        app.add_option("-p,--port", port_text, fmt::format("端口号, 默认 {}", default_port))
            ->option_text("PORT")
            ->check(CLI::Validator(
                [](std::string& value) -> std::string {
                    // A CLI11 check accepts by returning an empty string; any other text becomes
                    // the reason for the rejection.
                    return parse_port_option(value)
                               ? ""
                               : "expected an integer from 0 to 65535, found '" + value + "'";
                },
                "PORT"));
    auto* auto_launch =
        app.add_option("-a,--auto-launch", auto_launch_text, "是否开机自启, 默认自启")
            ->option_text("AUTO_LAUNCH")
            ->check(CLI::Validator(
                [](std::string& value) -> std::string {
                    return parse_auto_launch_option(value)
                               ? ""
                               : "expected 'true' or 'false', found '" + value + "'";
                },
                "AUTO_LAUNCH"));
    app.add_flag("-i,--interactive", interactive, "交互式安装")->disable_flag_override();
    app.set_help_flag("-h,--help", "Print help information");
    app.set_version_flag("-V,--version", std::string(program_name) + " " + program_version,
                         "Print version information");

    // CLI11 lets a flag take "=value" ("--version=false" would still print the version); these
    // flags take none.
    if (auto given = flag_given_a_value(app, arguments))
        return rejected(err, fmt::format("the flag '{}' takes no value", *given));
    // The pointers borrow from `arguments`, which must stay unchanged until the parse is done.
    std::vector<const char*> argv;
    for (const auto& argument : arguments) argv.push_back(argument.c_str());
    // CLI11 signals help and version by exceptions that derive from ParseError, so their handlers
    // must stand before the general one, or both requests would end as rejections.
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::CallForHelp&) {
        out << app.help();
        return exit_success;
    } catch (const CLI::CallForVersion&) {
        out << program_name << " " << program_version << "\n";
        return exit_success;
    } catch (const CLI::ParseError& error) {
        return rejected(err, error.what());
    }

    Args args;
    // count() tells an option that was left out from one that was given. A given text has passed
    // its check by now, so parsing it again yields a value.
    if (port->count() > 0) args.port = parse_port_option(port_text);
    if (auto_launch->count() > 0) args.auto_launch = parse_auto_launch_option(auto_launch_text);
    args.interactive = interactive;
    return args;
}
