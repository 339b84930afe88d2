/*
 * Closes an owned descriptor, its failure ignored or reported.
 */
#include "util/fd.h"

#include <unistd.h>

void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

bool Fd::close() {
    // Released first, so the destructor cannot close the number again.
    return fd_ < 0 || ::close(release()) == 0;
}
