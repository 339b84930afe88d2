#pragma once
// File systems mounted for one test and unmounted when it ends, however it ends: a small tmpfs
// that a run can fill up, a read-only view of a directory, and a directory bound in a second
// place. Mounting needs root (or CAP_SYS_ADMIN); where the system refuses, mounted() is false and
// error() says why, so that the test can skip.
#include <cstdint>
#include <string>

class ScratchMount {
public:
    ~ScratchMount();  // a lazy unmount: a service still running from there does not keep it
    ScratchMount(const ScratchMount&) = delete;
    ScratchMount& operator=(const ScratchMount&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

protected:
    explicit ScratchMount(std::string dir) : dir_(std::move(dir)) {}
    // One mount(2) call; false with error() set when the system refuses.
    bool attempt(const char* source, const char* type, unsigned long flags,
                 const std::string& data);

    std::string dir_;
    bool mounted_ = false;
    std::string error_;
};

// A tmpfs of `size_bytes` on `dir`, hiding what `dir` held until it is unmounted.
class TmpfsMount : public ScratchMount {
public:
    TmpfsMount(std::string dir, std::uint64_t size_bytes);
    // Grows or shrinks the file system, keeping its files; false when the system refuses.
    bool resize(std::uint64_t size_bytes);
};

// `source` bound onto `dir`: the same file system, seen in a second place, as a mount of its own.
class BindMount : public ScratchMount {
public:
    BindMount(const std::string& source, std::string dir);
};

// `dir` bound onto itself, read-only: writes fail with EROFS even for root.
class ReadOnlyMount : public ScratchMount {
public:
    explicit ReadOnlyMount(std::string dir);
};
