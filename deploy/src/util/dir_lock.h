#pragma once
// An advisory lock on a directory itself (flock on a descriptor of it): no lock file is left
// behind, and the kernel drops the lock when the process ends, however it ends.
#include "util/fd.h"
#include "util/result.h"

#include <functional>
#include <string>

// Takes the exclusive lock on the directory at `path`. When another process holds it,
// `on_wait` is called once and the call waits for it. The lock lasts as long as the returned
// descriptor is open (it is close-on-exec). Where the directory cannot be opened or its file
// system cannot lock, nothing is held and the error says why.
Result<Fd> lock_directory(const std::string& path, const std::function<void()>& on_wait);
