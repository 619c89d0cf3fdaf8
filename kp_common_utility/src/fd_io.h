// Owned file descriptors and whole writes.
#pragma once

#include <string_view>
#include <utility>

namespace kp {

// An owned file descriptor, closed when it goes away.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Writes all of `bytes`, going on after short writes and interruptions; false on failure.
bool write_all(int fd, std::string_view bytes);

}  // namespace kp
