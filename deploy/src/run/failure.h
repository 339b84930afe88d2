#pragma once
// The two ways a run ends early. A fatal stop prints a diagnostic and ends the process at once
// with status 101; an error report is printed and the run returns 1. The deployment's steps hand
// their failures back marked with the way they end the run (Failure); the deployment alone ends it
// (and main, for what fails before it). Everything below the steps hands back plain errors.
#include "util/result.h"

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

inline constexpr int exit_success = 0;
inline constexpr int exit_error_report = 1;
inline constexpr int exit_usage = 2;
inline constexpr int exit_fatal_stop = 101;

enum class Ending { error_report, fatal_stop };

// A step's failure: what failed, and whether it ends the run as an error report or a fatal stop.
struct Failure {
    Ending ending;
    Error error;
};

// What a step of the deployment hands back: its value, or the failure that ends the run.
template <typename T = void>
using StepResult = Result<T, Failure>;

// A helper's result, its error marked to end the run with `ending`.
template <typename T>
StepResult<T> ending_with(Ending ending, Result<T> result) {
    if (!result) return Failure{ending, std::move(result).error()};
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return *std::move(result);
    }
}

// The same, for the two endings: TRY(or_stop(init_logging())).
template <typename T>
StepResult<T> or_stop(Result<T> result) {
    return ending_with(Ending::fatal_stop, std::move(result));
}
template <typename T>
StepResult<T> or_report(Result<T> result) {
    return ending_with(Ending::error_report, std::move(result));
}

// Writes "kestrix-deploy: MESSAGE: ERROR" to standard error and exits 101.
[[noreturn]] void fatal_stop(std::string_view message, std::string_view error);
// Ends the run on the error as a fatal stop (end_run).
[[noreturn]] void fatal_stop(const Error& error);

// Writes "kestrix-deploy: MESSAGE" to standard error and exits 101 without allocating memory: for
// a run that has none left.
[[noreturn]] void fatal_stop_without_allocating(const char* message);

// "Error: MESSAGE", then for causes a blank line, "Caused by:" and one line per cause: indented
// by four spaces for a single cause, numbered from 0 in five right-aligned columns for several.
std::string format_error_report(const Error& error);

// What standard error receives when the run ends on the failure: for a fatal stop
// "kestrix-deploy: " and the error's text (its message and causes joined by ": ") on one line,
// for an error report the report (format_error_report).
std::string diagnostic_text(const Failure& failure);

// Ends the run on the failure: writes its diagnostic to standard error, then ends the process at
// once with exit_fatal_stop for a fatal stop, or returns exit_error_report for an error report.
int end_run(const Failure& failure);
