// Decoders of an entry's compressed bytes, one per method, reading the file through one
// 8 KiB buffer with positioned reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "zip_archive.h"
#include "zip_error.h"

namespace kp::zip {

// `length` bytes at `offset` of `fd`, handed out one buffer at a time: an entry's compressed
// bytes, or the central directory.
class PositionedInput {
public:
    PositionedInput(int fd, uint64_t offset, uint64_t length)
        : fd_(fd), next_(offset), left_(length) {}

    // Refills the buffer when it is empty; false with the error when the file cannot be read.
    // An empty view afterwards means every compressed byte has been handed out.
    bool fill(Error& error);
    const char* data() const { return buffer_ + at_; }
    size_t available() const { return have_ - at_; }
    void consume(size_t n) { at_ += n; }
    bool exhausted() const { return available() == 0 && left_ == 0; }

private:
    int fd_;
    uint64_t next_;
    uint64_t left_;
    size_t have_ = 0;
    size_t at_ = 0;
    char buffer_[kReadBufferSize];
};

class Decoder {
public:
    explicit Decoder(PositionedInput input) : input_(input) {}
    virtual ~Decoder() = default;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Up to `capacity` (> 0) decoded bytes; 0 only at the end of the data.
    virtual Result<size_t> decode(char* out, size_t capacity) = 0;

protected:
    PositionedInput input_;
};

// The decoder of `method`, or unsupported.
Result<std::unique_ptr<Decoder>> make_decoder(uint16_t method, PositionedInput input);

}  // namespace kp::zip
