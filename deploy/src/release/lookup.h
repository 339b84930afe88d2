#pragma once
// Which release a run installs: the first version that the package-metadata service lists for
// the service's source repository.
#include "util/result.h"

#include <cstddef>
#include <string>
#include <string_view>

// The longest reply the lookup reads: far above any real listing, and a bound on what a server
// that never stops sending can make the installer hold.
inline constexpr std::size_t max_lookup_reply_bytes = 16 * 1024 * 1024;

// Asks the service at `url` and reads its whole reply, whatever its status. An error when no
// reply arrives, the reply is longer than max_lookup_reply_bytes ("the reply is larger than 16
// MiB"), or it is not exactly one JSON document, with the client's or the reader's descriptions
// as its causes; the version (or the program's own version as the fallback) otherwise.
Result<std::string> get_latest_version(const std::string& url);

// The version a reply names: the first element of its "versions" array when that is a version
// name (is_version_name), else the fallback. A body that is not exactly one JSON value (trailing
// text, invalid UTF-8, a NUL byte, a byte-order mark) is an error whose message is the reader's
// description.
Result<std::string> parse_latest_version(std::string_view body);

// The version-name and account-name rules as patterns, the reply's bound, the built-in lookup
// address and the settings file's keys in order (settings_keys, by which the role writes the
// file), as the line "kestrix-deploy lookup rule: " followed by one JSON object, kept in the
// executable file: the fleet role reads it from the installer it deploys, so that its check of the
// release service asks where and reads as this build does.
extern const std::string_view lookup_rule_line;
