#pragma once
// Fetching a release archive to its place in the release directory, streamed to disk under the
// progress display, in writes of about 256 KiB.
#include "release/http.h"
#include "util/result.h"

#include <string>

// Stores the body of `url` at `path`, whatever the response's status, and hands back the
// response's head, so that what follows can tell an error page stored as the archive. The
// response must announce its length. Every failure is an error with its own message; the
// display's lines are ended before it is handed back. Precondition: the archive's directory
// exists.
Result<HttpHead> download_bin(const std::string& url, const std::string& path);
