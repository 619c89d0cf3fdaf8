#include "zip_decoders.h"

#include <bzlib.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>
#include <utility>

#include "isal_library.h"

namespace kp::zip {
namespace {

constexpr const char* kDamaged = "Damaged compressed data";
constexpr const char* kCutShort = "Compressed data ends early";

// zlib and libbz2 count in unsigned int.
unsigned int as_uint(size_t n) { return static_cast<unsigned int>(std::min<size_t>(n, UINT_MAX)); }

// Straight from the file into the output: no buffer of its own.
class StoredDecoder final : public Decoder {
public:
    using Decoder::Decoder;
    Result<size_t> decode(char* out, size_t capacity) override {
        if (input_.available() == 0) return input_.read_into(out, capacity);
        size_t n = std::min(capacity, input_.available());
        std::copy_n(input_.data(), n, out);
        input_.consume(n);
        return n;
    }
};

// The loops below fill the whole output unless the data ends first. Input that runs out with
// nothing more decoded is data cut short; what was decoded before it is handed out first, so
// the error comes with the next call.

class DeflateDecoder final : public Decoder {
public:
    explicit DeflateDecoder(PositionedInput input) : Decoder(std::move(input)) {
        ready_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK;
    }
    ~DeflateDecoder() override {
        if (ready_) inflateEnd(&stream_);
    }
    bool ready() const { return ready_; }

    Result<size_t> decode(char* out, size_t capacity) override {
        const unsigned int room = as_uint(capacity);
        stream_.next_out = reinterpret_cast<Bytef*>(out);
        stream_.avail_out = room;
        while (!ended_ && stream_.avail_out > 0) {
            Error error;
            if (!input_.fill(error)) return error;
            const bool no_input = input_.available() == 0;
            const unsigned int before = stream_.avail_out;
            stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input_.data()));
            stream_.avail_in = as_uint(input_.available());
            int rc = inflate(&stream_, Z_NO_FLUSH);
            input_.consume(input_.available() - stream_.avail_in);
            if (rc == Z_STREAM_END) {
                ended_ = true;
            } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
                return invalid(kDamaged);
            } else if (no_input && stream_.avail_out == before) {
                if (stream_.avail_out == room) return invalid(kCutShort);
                break;
            }
        }
        return size_t{room - stream_.avail_out};
    }

private:
    z_stream stream_{};
    bool ready_ = false;
    bool ended_ = false;
};

// The same raw deflate through ISA-L's streaming inflate: its state keeps the window and up to
// 64 bits of input between calls, so memory stays constant whatever the entry's size.
class IsalDeflateDecoder final : public Decoder {
public:
    IsalDeflateDecoder(const IsalLibrary& lib, PositionedInput input)
        : Decoder(std::move(input)), lib_(lib), state_(new (std::nothrow) inflate_state) {
        if (state_) lib_.inflate_init(state_.get());
    }
    bool ready() const { return state_ != nullptr; }

    Result<size_t> decode(char* out, size_t capacity) override {
        const uint32_t room = as_uint(capacity);
        inflate_state& s = *state_;
        s.next_out = reinterpret_cast<uint8_t*>(out);
        s.avail_out = room;
        while (!ended_ && s.avail_out > 0) {
            Error error;
            if (!input_.fill(error)) return error;
            const bool no_input = input_.available() == 0;
            const uint32_t before = s.avail_out;
            s.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(input_.data()));
            s.avail_in = as_uint(input_.available());
            int rc = lib_.inflate(&s);
            input_.consume(input_.available() - s.avail_in);
            if (rc < 0) return invalid(kDamaged);
            if (s.block_state == ISAL_BLOCK_FINISH) {
                ended_ = true;
            } else if (no_input && s.avail_out == before) {
                if (s.avail_out == room) return invalid(kCutShort);
                break;
            }
        }
        return size_t{room - s.avail_out};
    }

private:
    const IsalLibrary& lib_;
    std::unique_ptr<inflate_state> state_;
    bool ended_ = false;
};

class Bzip2Decoder final : public Decoder {
public:
    explicit Bzip2Decoder(PositionedInput input) : Decoder(std::move(input)) {
        ready_ = BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK;
    }
    ~Bzip2Decoder() override {
        if (ready_) BZ2_bzDecompressEnd(&stream_);
    }
    bool ready() const { return ready_; }

    Result<size_t> decode(char* out, size_t capacity) override {
        const unsigned int room = as_uint(capacity);
        stream_.next_out = out;
        stream_.avail_out = room;
        while (!ended_ && stream_.avail_out > 0) {
            Error error;
            if (!input_.fill(error)) return error;
            const bool no_input = input_.available() == 0;
            const unsigned int before = stream_.avail_out;
            stream_.next_in = const_cast<char*>(input_.data());
            stream_.avail_in = as_uint(input_.available());
            int rc = BZ2_bzDecompress(&stream_);
            input_.consume(input_.available() - stream_.avail_in);
            if (rc == BZ_STREAM_END) {
                ended_ = true;
            } else if (rc != BZ_OK) {
                return invalid(kDamaged);
            } else if (no_input && stream_.avail_out == before) {
                if (stream_.avail_out == room) return invalid(kCutShort);
                break;
            }
        }
        return size_t{room - stream_.avail_out};
    }

private:
    bz_stream stream_{};
    bool ready_ = false;
    bool ended_ = false;
};

// One or more frames; the data must end on a frame's end. The window limit stays libzstd's
// default, so a frame cannot ask for more than 128 MiB.
class ZstdDecoder final : public Decoder {
public:
    explicit ZstdDecoder(PositionedInput input)
        : Decoder(std::move(input)), stream_(ZSTD_createDStream()) {}
    ~ZstdDecoder() override { ZSTD_freeDStream(stream_); }
    bool ready() const { return stream_ != nullptr; }

    Result<size_t> decode(char* out, size_t capacity) override {
        ZSTD_outBuffer output{out, capacity, 0};
        while (output.pos < output.size) {
            Error error;
            if (!input_.fill(error)) return error;
            const bool no_input = input_.available() == 0;
            if (no_input && !frame_open_) break;
            const size_t before = output.pos;
            ZSTD_inBuffer in{input_.data(), input_.available(), 0};
            size_t rc = ZSTD_decompressStream(stream_, &output, &in);
            input_.consume(in.pos);
            if (ZSTD_isError(rc)) return invalid(kDamaged);
            frame_open_ = rc != 0;
            if (no_input && output.pos == before) {
                if (frame_open_ && output.pos == 0) return invalid(kCutShort);
                break;
            }
        }
        return output.pos;
    }

private:
    ZSTD_DStream* stream_;
    bool frame_open_ = false;
};

template <typename D>
Result<std::unique_ptr<Decoder>> ready_or_error(std::unique_ptr<D> decoder) {
    if (!decoder->ready()) return io_error(ENOMEM);
    return std::unique_ptr<Decoder>(std::move(decoder));
}

}  // namespace

PositionedInput::PositionedInput(int fd, uint64_t offset, uint64_t length)
    : fd_(fd), next_(offset), left_(length) {}

Result<size_t> PositionedInput::read_into(char* out, size_t capacity) {
    if (left_ == 0) return size_t{0};
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left_, capacity));
    ssize_t n;
    do {
        n = ::pread(fd_, out, want, static_cast<off_t>(next_));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return io_error(errno);
    if (n == 0) return invalid("Unexpected end of file");
    next_ += static_cast<size_t>(n);
    left_ -= static_cast<size_t>(n);
    return static_cast<size_t>(n);
}

bool PositionedInput::fill(Error& error) {
    if (available() > 0 || left_ == 0) return true;
    const size_t size = static_cast<size_t>(std::min<uint64_t>(left_, kReadBufferSize));
    if (!buffer_) {
        buffer_.reset(new (std::nothrow) char[size]);
        if (!buffer_) {
            error = io_error(ENOMEM);
            return false;
        }
    }
    Result<size_t> n = read_into(buffer_.get(), size);
    if (!n) {
        error = n.error();
        return false;
    }
    have_ = *n;
    at_ = 0;
    return true;
}

Result<std::unique_ptr<Decoder>> make_decoder(uint16_t method, PositionedInput input) {
    switch (method) {
        case kStored:
            return std::unique_ptr<Decoder>(std::make_unique<StoredDecoder>(std::move(input)));
        case kDeflate:
            if (const IsalLibrary* isal = isal_library())
                return ready_or_error(std::make_unique<IsalDeflateDecoder>(*isal, std::move(input)));
            return ready_or_error(std::make_unique<DeflateDecoder>(std::move(input)));
        case kBzip2:
            return ready_or_error(std::make_unique<Bzip2Decoder>(std::move(input)));
        case kZstd:
            return ready_or_error(std::make_unique<ZstdDecoder>(std::move(input)));
        default:
            return unsupported("Compression method not supported");
    }
}

uint32_t crc32_update(uint32_t crc, const char* data, size_t n) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    if (const IsalLibrary* isal = isal_library()) return isal->crc32_gzip_refl(crc, bytes, n);
    return static_cast<uint32_t>(crc32_z(crc, bytes, n));
}

}  // namespace kp::zip
