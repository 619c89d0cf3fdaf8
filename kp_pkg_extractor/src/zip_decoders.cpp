#include "zip_decoders.h"

#include <bzlib.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace kp::zip {
namespace {

constexpr const char* kDamaged = "Damaged compressed data";
constexpr const char* kCutShort = "Compressed data ends early";

// zlib and libbz2 count in unsigned int.
unsigned int as_uint(size_t n) { return static_cast<unsigned int>(std::min<size_t>(n, UINT_MAX)); }

class StoredDecoder final : public Decoder {
public:
    using Decoder::Decoder;
    Result<size_t> decode(char* out, size_t capacity) override {
        Error error;
        if (!input_.fill(error)) return error;
        size_t n = std::min(capacity, input_.available());
        std::copy_n(input_.data(), n, out);
        input_.consume(n);
        return n;
    }
};

class DeflateDecoder final : public Decoder {
public:
    explicit DeflateDecoder(PositionedInput input) : Decoder(input) {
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
        while (!ended_ && stream_.avail_out == room) {
            Error error;
            if (!input_.fill(error)) return error;
            const bool no_input = input_.available() == 0;
            stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input_.data()));
            stream_.avail_in = as_uint(input_.available());
            int rc = inflate(&stream_, Z_NO_FLUSH);
            input_.consume(input_.available() - stream_.avail_in);
            if (rc == Z_STREAM_END) {
                ended_ = true;
            } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
                return invalid(kDamaged);
            } else if (no_input && stream_.avail_out == room) {
                return invalid(kCutShort);
            }
        }
        return size_t{room - stream_.avail_out};
    }

private:
    z_stream stream_{};
    bool ready_ = false;
    bool ended_ = false;
};

class Bzip2Decoder final : public Decoder {
public:
    explicit Bzip2Decoder(PositionedInput input) : Decoder(input) {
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
        while (!ended_ && stream_.avail_out == room) {
            Error error;
            if (!input_.fill(error)) return error;
            const bool no_input = input_.available() == 0;
            stream_.next_in = const_cast<char*>(input_.data());
            stream_.avail_in = as_uint(input_.available());
            int rc = BZ2_bzDecompress(&stream_);
            input_.consume(input_.available() - stream_.avail_in);
            if (rc == BZ_STREAM_END) {
                ended_ = true;
            } else if (rc != BZ_OK) {
                return invalid(kDamaged);
            } else if (no_input && stream_.avail_out == room) {
                return invalid(kCutShort);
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
    explicit ZstdDecoder(PositionedInput input) : Decoder(input), stream_(ZSTD_createDStream()) {}
    ~ZstdDecoder() override { ZSTD_freeDStream(stream_); }
    bool ready() const { return stream_ != nullptr; }

    Result<size_t> decode(char* out, size_t capacity) override {
        ZSTD_outBuffer output{out, capacity, 0};
        while (output.pos == 0) {
            Error error;
            if (!input_.fill(error)) return error;
            const bool no_input = input_.available() == 0;
            if (no_input && !frame_open_) return size_t{0};
            ZSTD_inBuffer in{input_.data(), input_.available(), 0};
            size_t rc = ZSTD_decompressStream(stream_, &output, &in);
            input_.consume(in.pos);
            if (ZSTD_isError(rc)) return invalid(kDamaged);
            frame_open_ = rc != 0;
            if (no_input && output.pos == 0) {
                if (frame_open_) return invalid(kCutShort);
                return size_t{0};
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

bool PositionedInput::fill(Error& error) {
    if (available() > 0 || left_ == 0) return true;
    size_t want = static_cast<size_t>(std::min<uint64_t>(left_, sizeof buffer_));
    ssize_t n;
    do {
        n = ::pread(fd_, buffer_, want, static_cast<off_t>(next_));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        error = io_error(errno);
        return false;
    }
    if (n == 0) {
        error = invalid("Unexpected end of file");
        return false;
    }
    have_ = static_cast<size_t>(n);
    at_ = 0;
    next_ += have_;
    left_ -= have_;
    return true;
}

Result<std::unique_ptr<Decoder>> make_decoder(uint16_t method, PositionedInput input) {
    switch (method) {
        case kStored:
            return std::unique_ptr<Decoder>(std::make_unique<StoredDecoder>(input));
        case kDeflate:
            return ready_or_error(std::make_unique<DeflateDecoder>(input));
        case kBzip2:
            return ready_or_error(std::make_unique<Bzip2Decoder>(input));
        case kZstd:
            return ready_or_error(std::make_unique<ZstdDecoder>(input));
        default:
            return unsupported("Compression method not supported");
    }
}

}  // namespace kp::zip
