#pragma once
// Fetching the release archive of the Config's version to its place in the release directory,
// streamed to disk chunk by chunk under the progress display.
#include "run/failure.h"
#include "settings/config.h"

#include <optional>

// Stores the body of bin_zip_url at web_bin_zip_path, whatever the response's status. The
// response must announce its length; every failure is a fatal stop, each with its own message.
// Nothing is returned but for a display that cannot be set up, which cannot happen with the
// fixed display. Precondition: the archive's directory exists.
std::optional<Error> download_bin(const Config& config);
