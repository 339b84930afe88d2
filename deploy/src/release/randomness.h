#pragma once
// Why TLS could get no random numbers, when the machine is the reason: OpenSSL takes them from
// the getrandom system call (Linux 3.17 and later), else from /dev/urandom once /dev/random is
// readable (the sign that the kernel's pool is seeded, on a kernel before 4.8).
#include <string>

// What is missing and what to do; empty when getrandom, or both devices, can be read.
std::string missing_randomness_text();
