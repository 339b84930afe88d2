#include "run/failure.h"

#include "util/file_io.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

void write_diagnostic(const std::string& text) {
    std::fflush(stdout);
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

[[noreturn]] void end_with_diagnostic(const std::string& text) {
    write_diagnostic(text);
    // Nothing may run after a fatal stop: no destructors, no atexit work of libraries.
    std::_Exit(exit_fatal_stop);
}

}  // namespace

void fatal_stop(std::string_view message, std::string_view error) {
    end_with_diagnostic(fmt::format("kestrix-deploy: {}: {}\n", message, error));
}

void fatal_stop(const Error& error) {
    end_with_diagnostic(diagnostic_text(Failure{Ending::fatal_stop, error}));
}

void fatal_stop_without_allocating(const char* message) {
    std::fflush(stdout);
    // Written piece by piece to the descriptor, since joining the text first would need memory. A
    // failed write is ignored because the process ends either way.
    for (const char* piece : {"kestrix-deploy: ", message, "\n"})
        (void)write_all(STDERR_FILENO, piece);
    std::_Exit(exit_fatal_stop);
}

std::string format_error_report(const Error& error) {
    std::string report = fmt::format("Error: {}\n", error.message);
    if (!error.causes.empty()) {
        report += "\nCaused by:\n";
        if (error.causes.size() == 1) {
            report += fmt::format("    {}\n", error.causes.front());
        } else {
            for (std::size_t i = 0; i < error.causes.size(); ++i)
                report += fmt::format("{:>5}: {}\n", i, error.causes[i]);
        }
    }
    return report;
}

std::string diagnostic_text(const Failure& failure) {
    if (failure.ending == Ending::error_report) return format_error_report(failure.error);
    return fmt::format("kestrix-deploy: {}\n", failure.error.text());
}

int end_run(const Failure& failure) {
    const std::string text = diagnostic_text(failure);
    if (failure.ending == Ending::fatal_stop) end_with_diagnostic(text);
    write_diagnostic(text);
    return exit_error_report;
}
