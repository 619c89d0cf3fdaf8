/*
 * Wraps raw descriptors in the move-only UniqueFd and gives the read and write loops built on
 * read, pread and write. read_chunks and read_range_chunks each use a stack buffer of
 * kReadChunkBytes and a PieceConsumer that can stop the reading early. read_regular_file builds on
 * read_chunks with a size cap. Failures are returned as errno values.
 */
#include "fd_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace kp {

UniqueFd::~UniqueFd() {
    reset();
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // reset closes the descriptor this object held, and the moved-from object is left at -1 so its
    // destructor closes nothing.
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
}

void UniqueFd::reset(int fd) {
    // Any negative value means no descriptor, so resetting an empty object closes nothing. Errors
    // from close are not reported here; a caller that needs them uses release.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

UniqueFd open_for_reading(const std::string& path, int extra_flags) {
    return UniqueFd(
        ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | extra_flags));
}

int read_chunks(int fd, const PieceConsumer& consume) {
    std::array<char, kReadChunkBytes> buffer{};
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        // An interrupted read is retried; any other failure ends the loop with its errno.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        // A stop by the consumer returns 0, the same as the end of the file, so a caller that must
        // tell the two apart records the stop itself.
        if (!consume(std::string_view(buffer.data(), static_cast<size_t>(n)))) return 0;
    }
}

int read_range_chunks(int fd, uint64_t offset, uint64_t length, const PieceConsumer& consume) {
    std::array<char, kReadChunkBytes> buffer{};
    while (length > 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(length, buffer.size()));
        ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        // A file that ends early gives EIO. For example, asking for 100 bytes at offset 950 of a
        // 1000-byte file reads 50 bytes, then gets 0.
        if (n == 0) return EIO;
        offset += static_cast<uint64_t>(n);
        length -= static_cast<uint64_t>(n);
        if (!consume(std::string_view(buffer.data(), static_cast<size_t>(n)))) return 0;
    }
    return 0;
}

WholeFile read_regular_file(int fd, std::size_t limit) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return {std::nullopt, errno};
    if (!S_ISREG(st.st_mode)) return {std::nullopt, EINVAL};
    // The size from fstat refuses an over-long file before any reading. The per-chunk check below
    // still applies, because the file can grow while it is being read.
    if (static_cast<uint64_t>(st.st_size) > limit) return {std::nullopt, EFBIG};
    std::string content;
    bool too_large = false;
    int error = read_chunks(fd, [&](std::string_view chunk) {
        // Because content never grows past limit, limit minus content's size cannot wrap. With
        // limit 100, content at 90 and a 20-byte chunk, 20 is more than 10, so the chunk is
        // refused.
        too_large = chunk.size() > limit - content.size();
        if (!too_large) content.append(chunk);
        return !too_large;
    });
    // too_large is tested first because the consumer's stop made read_chunks return 0.
    if (too_large) return {std::nullopt, EFBIG};
    if (error != 0) return {std::nullopt, error};
    return {std::move(content), 0};
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 is treated as a failure so the loop cannot spin forever; after
        // -1, write's errno is left for the caller.
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace kp
