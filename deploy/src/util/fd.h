#pragma once
// An owned file descriptor, closed when its owner goes; and one that several holders share.
#include <memory>
#include <utility>

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor held (if any), errors ignored, and holds `fd` instead.
    void reset(int fd = -1);
    // Closes the descriptor and reports whether close succeeded (errno set when not): for files
    // written, where a failing close can mean lost data.
    bool close();

private:
    int fd_ = -1;
};

// A descriptor that several holders share, closed when the last of them goes: what a cache hands
// out stays open for as long as its holder keeps it, whatever the cache lets go meanwhile.
class SharedFd {
public:
    SharedFd() = default;
    explicit SharedFd(Fd fd) : fd_(std::make_shared<const Fd>(std::move(fd))) {}

    int get() const { return fd_ ? fd_->get() : -1; }
    explicit operator bool() const { return fd_ && *fd_; }

private:
    std::shared_ptr<const Fd> fd_;
};
