// Owned file descriptors, the one read loop, and whole writes.
#pragma once

#include <cstddef>
#include <cstdint>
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
    // Hands the descriptor over to the caller, who closes it (and may check that close).
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// Opens `path` read-only, close-on-exec, without becoming its controlling terminal, and with
// O_NONBLOCK so that a FIFO or device planted under the name cannot stall the caller (the
// flag changes nothing for a regular file). `extra_flags` adds flags such as O_NOFOLLOW.
UniqueFd open_for_reading(const std::string& path, int extra_flags = 0);

// Takes a long text piece by piece, in order; returns false to be given no more.
using PieceConsumer = std::function<bool(std::string_view)>;

// Reads `fd` from its current offset to its end in chunks of at most kReadChunkBytes, handing
// each to `consume`; interruptions are continued. `consume` returns false to stop early.
// Returns 0 at the end of the file or after an early stop, else the errno of the failed read.
inline constexpr std::size_t kReadChunkBytes = 64u * 1024u;
int read_chunks(int fd, const PieceConsumer& consume);

// read_chunks over the `length` bytes of `fd` from `offset`, without moving its file offset (so
// several readers can share the descriptor). A file that ends before them is a failed read (EIO).
int read_range_chunks(int fd, uint64_t offset, uint64_t length, const PieceConsumer& consume);

// The whole content of the regular file open on `fd`, or the errno that stopped the reading:
// EINVAL for anything but a regular file (a device or FIFO has no end), EFBIG past `limit` (at
// once when the file is already longer: nothing of it is read).
struct WholeFile {
    std::optional<std::string> bytes;
    int error = 0;
};
WholeFile read_regular_file(int fd, std::size_t limit);

// Writes all of `bytes`, going on after short writes and interruptions; false on failure.
bool write_all(int fd, std::string_view bytes);

}  // namespace kp
