#pragma once
// The two ways a run ends early. A fatal stop prints a diagnostic and ends the process at once
// with status 101; an error report is handed back to main, which prints it and returns 1. Only
// the deployment's steps (and main) use them: everything below hands its errors back, and what it
// holds is released before a step ends the run.
#include "util/result.h"

#include <string>
#include <string_view>
#include <vector>

inline constexpr int exit_success = 0;
inline constexpr int exit_error_report = 1;
inline constexpr int exit_usage = 2;
inline constexpr int exit_fatal_stop = 101;

// Writes "kestrix-deploy: MESSAGE: ERROR" to standard error and exits 101.
[[noreturn]] void fatal_stop(std::string_view message, std::string_view error);
// Writes "kestrix-deploy: " and the error's text (its message and causes joined by ": ").
[[noreturn]] void fatal_stop(const Error& error);

// Writes "kestrix-deploy: MESSAGE" to standard error and exits 101 without allocating memory: for
// a run that has none left.
[[noreturn]] void fatal_stop_without_allocating(const char* message);

// "Error: MESSAGE", then for causes a blank line, "Caused by:" and one line per cause: indented
// by four spaces for a single cause, numbered from 0 in five right-aligned columns for several.
std::string format_error_report(const Error& error);

// Writes the report to standard error and returns exit_error_report.
int report_error(const Error& error);
