// What a command wrote to its standard output or error, kept in constant memory: a command may
// print gigabytes, and the package must not grow with it. The bytes are kept up to
// kMaxCapturedBytes; all but the last few go to an unnamed file in the command's folder as they
// come, and are read back from there, piece by piece, whenever they are used. That file never
// takes the disk's last kSpoolReserveBytes (or kSpoolReservePercent of it, when more): the
// command writes its own documents to the same disk, and what it prints must not leave them
// without room. Past that, the bytes stay in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fd_io.h"

namespace kp {

// Bytes kept per stream; what a child writes beyond is read and dropped, so it never blocks.
inline constexpr std::size_t kMaxCapturedBytes = 256u * 1024u * 1024u;

// Bytes of a stream held in memory before they go to the file.
inline constexpr std::size_t kCapturedInMemoryBytes = 256u * 1024u;

// Room the file leaves free on its disk: this much, or this share of the disk when more.
inline constexpr uint64_t kSpoolReserveBytes = 64u << 20;
inline constexpr unsigned kSpoolReservePercent = 10;

// The bytes one stream gave, as the runner hands them over. Copies share them.
class CapturedStream {
public:
    uint64_t size() const;
    bool empty() const { return size() == 0; }
    // Hands the bytes to `consume` in order, in pieces of at most kReadChunkBytes (beyond the
    // file, the bytes held in memory in one piece); false when the file could not be read back.
    bool for_each_piece(const PieceConsumer& consume) const;
    // All of them in one text: for short outputs.
    std::string bytes() const;

private:
    friend class StreamCapture;
    struct Content;
    std::shared_ptr<const Content> content_;
};

// Collects one stream while the child runs.
class StreamCapture {
public:
    // The file, when one is needed, is made in `folder`.
    explicit StreamCapture(std::string folder);
    ~StreamCapture();
    StreamCapture(const StreamCapture&) = delete;
    StreamCapture& operator=(const StreamCapture&) = delete;

    // Keeps what the cap leaves room for. Should the file fail (it cannot be made, the disk is
    // full) or reach the disk's reserve, the bytes from there on stay in memory instead: what a
    // run gives never depends on the disk.
    void append(std::string_view bytes);
    // Hands the bytes over; nothing is collected after it.
    CapturedStream take();

private:
    void move_to_file();

    std::string folder_;
    std::shared_ptr<CapturedStream::Content> content_;
    bool in_memory_only_ = false;
};

}  // namespace kp
