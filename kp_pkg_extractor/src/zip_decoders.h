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
    // Makes at least `n` bytes available at once (fewer only where the data ends first), the
    // bytes not handed out yet moved to the start of the buffer; false as fill.
    bool gather(size_t n, Error& error);
    // The buffer's size, whether it is made yet or not.
    size_t buffer_size() const { return capacity_; }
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
    size_t capacity_;
    size_t have_ = 0;
    size_t at_ = 0;
    std::unique_ptr<char[]> buffer_;  // made on the first fill
};

// Told by a decoder whose data, further on, needs more memory than it said at the start (a
// later zstd frame with a larger window), before that memory is taken; may wait until it is free.
class MemoryMeter {
public:
    // The decoder's whole need from now on, in bytes.
    virtual void need(uint64_t bytes) = 0;

protected:
    ~MemoryMeter() = default;
};

class Decoder {
public:
    explicit Decoder(PositionedInput input) : input_(std::move(input)) {}
    virtual ~Decoder() = default;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Up to `capacity` (> 0) decoded bytes, as many as the data holds; 0 only at its end.
    virtual Result<size_t> decode(char* out, size_t capacity) = 0;
    // The most memory decoding will hold (input buffer and decoder state), as far as the start
    // of the data tells: a zstd frame's window, a bzip2 stream's block size. May read that start.
    virtual uint64_t memory_need() = 0;
    void set_meter(MemoryMeter* meter) { meter_ = meter; }

protected:
    PositionedInput input_;
    MemoryMeter* meter_ = nullptr;
};

// The decoder of `method` for an entry of `size` decoded bytes (as declared), or unsupported.
// Deflate is decoded by ISA-L where it is in use (isal_library.h), else by zlib: both give the
// same bytes. A zstd frame may ask for any window the format allows.
Result<std::unique_ptr<Decoder>> make_decoder(uint16_t method, PositionedInput input,
                                              uint64_t size);

// CRC-32 of `n` more bytes after `crc`: ISA-L's where it is in use (many times faster), else
// zlib's.
uint32_t crc32_update(uint32_t crc, const char* data, size_t n);

}  // namespace kp::zip
