#pragma once
// Why TLS could get no random numbers, when the machine is the reason: OpenSSL takes them from
// the getrandom system call (Linux 3.17 and later), else from /dev/urandom.
#include <string>

// What is missing and what to do; empty when getrandom or /dev/urandom is there.
std::string missing_randomness_text();
