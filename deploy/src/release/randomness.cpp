#include "release/randomness.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

std::string missing_randomness_text() {
    char byte;
    bool no_getrandom = getrandom(&byte, 1, GRND_NONBLOCK) < 0 && errno == ENOSYS;
    if (!no_getrandom) return "";
    std::string unreadable;
    for (const char* device : {"/dev/urandom", "/dev/random"}) {
        if (access(device, R_OK) == 0) continue;
        if (!unreadable.empty()) unreadable += " and ";
        unreadable += device;
    }
    if (unreadable.empty()) return "";
    return "no random numbers for TLS: this kernel has no getrandom system call (Linux before "
           "3.17), and " +
           unreadable +
           " cannot be read; give the system (a container or chroot: bind-mount the host's) a "
           "readable /dev/urandom and /dev/random (OpenSSL reads the first once the second is "
           "readable)";
}
