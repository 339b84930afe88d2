#pragma once
// The outside services the installer talks to: built in at build time, overridable from the
// environment (KESTRIX_LOOKUP_BASE_URL, KESTRIX_REPOSITORY_OWNER, KESTRIX_DOWNLOAD_BASE_URL); and
// how long they may stay silent (KESTRIX_STALL_SECONDS).
#include "util/result.h"

#include <chrono>
#include <string>
#include <string_view>

struct Endpoints {
    std::string lookup_base_url;
    std::string repository_owner;
    std::string download_base_url;
};

// The built-in values with the overrides applied; a malformed override is an error naming its
// variable: "VARIABLE must be …" with the value as the cause (an address without its user
// information, util/user_info.h).
Result<Endpoints> endpoints();

// An https:// address with a host, optionally a path, no trailing "/", no query or fragment.
bool is_https_base_url(std::string_view text);

// is_https_base_url as a regular expression of Python's `re`, written as the inside of a JSON
// text (the fleet role checks an override with it): a host of printable ASCII but "/", "?", "#"
// and "\\", then a path of those and "/" that does not end in "/". lookup_test.cpp holds it to
// the function.
#define KESTRIX_HTTPS_BASE_URL_JSON_PATTERN                                        \
    "\\\\Ahttps://[!\\\\x22$-.0->@-\\\\[\\\\]-~]+(?:/[!\\\\x22$->@-\\\\[\\\\]-~]*" \
    "[!\\\\x22$-.0->@-\\\\[\\\\]-~])?\\\\Z"

inline constexpr std::chrono::seconds default_stall_interval{120};
inline constexpr std::chrono::seconds longest_stall_interval{24 * 60 * 60};

// How long a transfer may receive nothing before it fails: KESTRIX_STALL_SECONDS, a whole number
// of seconds from 1 to a day (leading zeros allowed), default_stall_interval when unset. Anything
// else, the empty value included, is an error "KESTRIX_STALL_SECONDS must be …" with the value as
// the cause.
Result<std::chrono::seconds> stall_interval();
