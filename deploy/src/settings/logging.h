#pragma once
// Progress lines go to standard output and to "deploy.log" beside the program, each as
// "[YYYY-mm-dd HH:MM:SS LEVEL] message" in local time, flushed line by line.
#include "util/result.h"

#include <string>

inline constexpr const char* log_file_name = "deploy.log";

// Replaces spdlog's default logger with one that writes nowhere, so that nothing logged before
// init_logging appears (the dialogue runs before it). Called first thing in main.
void silence_logging();

// Sets up the two destinations and installs them as the process-wide logger. A failure to open
// the log file is an error naming it, with the system's reason.
Status init_logging();

// The line layout, for one message at the given level name, at the current local time.
std::string format_log_line(const std::string& level, const std::string& message);
