// Owned file descriptors, the one read loop, and whole writes.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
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

// Opens `path` read-only, close-on-exec, without becoming its controlling terminal, and with
// O_NONBLOCK so that a FIFO or device planted under the name cannot stall the caller (the
// flag changes nothing for a regular file). `extra_flags` adds flags such as O_NOFOLLOW.
UniqueFd open_for_reading(const std::string& path, int extra_flags = 0);

// Reads `fd` from its current offset to its end in chunks of at most kReadChunkBytes, handing
// each to `consume`; interruptions are continued. `consume` returns false to stop early.
// Returns 0 at the end of the file or after an early stop, else the errno of the failed read.
inline constexpr std::size_t kReadChunkBytes = 64u * 1024u;
int read_chunks(int fd, const std::function<bool(std::string_view)>& consume);

// The whole content of the regular file open on `fd`, or the errno that stopped the reading:
// EINVAL for anything but a regular file (a device or FIFO has no end), EFBIG past `limit`.
struct WholeFile {
    std::optional<std::string> bytes;
    int error = 0;
};
WholeFile read_regular_file(int fd, std::size_t limit);

// Writes all of `bytes`, going on after short writes and interruptions; false on failure.
bool write_all(int fd, std::string_view bytes);

}  // namespace kp
