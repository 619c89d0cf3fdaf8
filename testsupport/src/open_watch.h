// Witnesses that code under test never opened a file: an inotify watch on a folder, and a writer
// waiting in open() on a FIFO, which any open of the FIFO for reading would release.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kp::test {

// Every open of an entry of `folder` (or of the folder itself) while it lives.
class OpenWatch {
public:
    explicit OpenWatch(const std::string& folder);
    ~OpenWatch();
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    // The names opened since the last call, in order ("" for the folder itself).
    std::vector<std::string> opened();

private:
    int fd_ = -1;
};

// A child process waiting in open() to write to the FIFO at `path`; it is killed and reaped when
// the object goes.
class BlockedFifoWriter {
public:
    explicit BlockedFifoWriter(const std::string& path);
    ~BlockedFifoWriter();
    BlockedFifoWriter(const BlockedFifoWriter&) = delete;
    BlockedFifoWriter& operator=(const BlockedFifoWriter&) = delete;

    // Still asleep in its open(): no reader came.
    bool still_blocked() const;

private:
    pid_t pid_ = -1;
};

}  // namespace kp::test
