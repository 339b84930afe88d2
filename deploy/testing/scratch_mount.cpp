/*
 * Wraps mount(2) so that each object unmounts its directory on destruction if mounting succeeded,
 * and otherwise keeps the reason in error_.
 */
#include "scratch_mount.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

ScratchMount::~ScratchMount() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
}

bool ScratchMount::attempt(const char* source, const char* type, unsigned long flags,
                           const std::string& data) {
    if (mount(source, dir_.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) == 0)
        return true;
    error_ = "mount on " + dir_ + ": " + std::strerror(errno);
    return false;
}

TmpfsMount::TmpfsMount(std::string dir, std::uint64_t size_bytes) : ScratchMount(std::move(dir)) {
    mounted_ = attempt("tmpfs", "tmpfs", 0, "size=" + std::to_string(size_bytes) + ",mode=0755");
}

// A refused resize leaves mounted_ set, so the old mount is still removed at the end.
bool TmpfsMount::resize(std::uint64_t size_bytes) {
    return attempt(nullptr, nullptr, MS_REMOUNT, "size=" + std::to_string(size_bytes));
}

BindMount::BindMount(const std::string& source, std::string dir) : ScratchMount(std::move(dir)) {
    mounted_ = attempt(source.c_str(), nullptr, MS_BIND, {});
}

ReadOnlyMount::ReadOnlyMount(std::string dir) : ScratchMount(std::move(dir)) {
    if (!attempt(dir_.c_str(), nullptr, MS_BIND, {})) return;
    mounted_ = true;
    // Linux ignores MS_RDONLY on the first bind, so a remount has to set it. If that fails the
    // writable bind is undone, and mounted() does not report a directory that still accepts
    // writes.
    if (!attempt(nullptr, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, {})) {
        umount2(dir_.c_str(), MNT_DETACH);
        mounted_ = false;
    }
}
