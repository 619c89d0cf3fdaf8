// Decoders of an entry's compressed bytes, one per method, reading the file with positioned
// reads of up to kReadBufferSize bytes each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "zip_archive.h"
#include "zip_error.h"

namespace kp::zip {

// `length` bytes at `offset` of `fd`, handed out one buffer at a time: an entry's compressed
// bytes, or the central directory. The buffer is no larger than the bytes it will hold.
class PositionedInput {
public:
    PositionedInput(int fd, uint64_t offset, uint64_t length);

    // Refills the buffer when it is empty; false with the error when the file cannot be read.
    // An empty view afterwards means every compressed byte has been handed out.
    bool fill(Error& error);
    // Up to `capacity` of the bytes not handed out yet, straight into `out` past the buffer
    // (which must be empty); 0 once every byte has been handed out.
    Result<size_t> read_into(char* out, size_t capacity);
    const char* data() const { return buffer_.get() + at_; }
    size_t available() const { return have_ - at_; }
    void consume(size_t n) { at_ += n; }
    bool exhausted() const { return available() == 0 && left_ == 0; }

private:
    int fd_;
    uint64_t next_;
    uint64_t left_;
    size_t have_ = 0;
    size_t at_ = 0;
    std::unique_ptr<char[]> buffer_;  // made on the first fill
};

class Decoder {
public:
    explicit Decoder(PositionedInput input) : input_(std::move(input)) {}
    virtual ~Decoder() = default;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Up to `capacity` (> 0) decoded bytes, as many as the data holds; 0 only at its end.
    virtual Result<size_t> decode(char* out, size_t capacity) = 0;

protected:
    PositionedInput input_;
};

// The decoder of `method`, or unsupported. Deflate is decoded by ISA-L where it is in use
// (isal_library.h), else by zlib: both give the same bytes.
Result<std::unique_ptr<Decoder>> make_decoder(uint16_t method, PositionedInput input);

// CRC-32 of `n` more bytes after `crc`: ISA-L's where it is in use (many times faster), else
// zlib's.
uint32_t crc32_update(uint32_t crc, const char* data, size_t n);

}  // namespace kp::zip
