#include "zip_decoders.h"

#include <bzlib.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>
// For the frame header and the decoder's memory estimates.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "isal_library.h"

namespace kp::zip {
namespace {

constexpr const char* kDamaged = "Damaged compressed data";
constexpr const char* kCutShort = "Compressed data ends early";

// zlib's inflate: its window (1 << 15) and about 7 KiB of state.
constexpr uint64_t kZlibInflateMemory = (1u << 15) + 8 * 1024;
// libbz2's decoder: about 100 KiB of state and four bytes per byte of its block.
constexpr uint64_t kBzip2StateMemory = 100 * 1024;
constexpr uint64_t kBzip2BlockUnit = 100000;
constexpr uint64_t kBzip2BytesPerBlockByte = 4;
constexpr std::string_view kBzip2Magic = "BZh";

// Blocks of libzstd and libbz2 from this size on (windows, bzip2 blocks) are taken straight from
// the system and given straight back when freed. The C library would keep a freed block in the
// arena of the thread that used it, for that thread's next allocation: large entries decoded one
// after another on different workers would then hold a window each.
constexpr size_t kMappedFrom = 1u << 20;
// In front of each block: its size and where it came from; keeps the block's alignment.
constexpr size_t kBlockHeader = 64;
struct BlockHeader {
    size_t total;
    bool mapped;
};
static_assert(sizeof(BlockHeader) <= kBlockHeader);

void* allocate_block(size_t size) {
    size_t total = 0;
    if (__builtin_add_overflow(size, kBlockHeader, &total)) return nullptr;
    const bool mapped = size >= kMappedFrom;
    void* base =
        mapped ? ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
               : std::malloc(total);
    if (base == nullptr || base == MAP_FAILED) return nullptr;
    const BlockHeader header{total, mapped};
    std::memcpy(base, &header, sizeof header);
    return static_cast<char*>(base) + kBlockHeader;
}

void free_block(void* block) {
    if (block == nullptr) return;
    char* base = static_cast<char*>(block) - kBlockHeader;
    BlockHeader header{};
    std::memcpy(&header, base, sizeof header);
    if (header.mapped)
        ::munmap(base, header.total);
    else
        std::free(base);
}

void* zstd_allocate(void*, size_t size) {
    return allocate_block(size);
}
void zstd_free(void*, void* block) {
    free_block(block);
}
constexpr ZSTD_customMem kZstdMemory{zstd_allocate, zstd_free, nullptr};

void* bzip2_allocate(void*, int count, int size) {
    if (count < 0 || size < 0) return nullptr;
    size_t total = 0;
    if (__builtin_mul_overflow(static_cast<size_t>(count), static_cast<size_t>(size), &total))
        return nullptr;
    return allocate_block(total);
}
void bzip2_free(void*, void* block) {
    free_block(block);
}

// zlib and libbz2 count in unsigned int.
unsigned int as_uint(size_t n) { return static_cast<unsigned int>(std::min<size_t>(n, UINT_MAX)); }

// Straight from the file into the output: no buffer of its own.
class StoredDecoder final : public Decoder {
public:
    using Decoder::Decoder;
    uint64_t memory_need() override { return 0; }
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

    uint64_t memory_need() override { return input_.buffer_size() + kZlibInflateMemory; }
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
        : Decoder(std::move(input)), lib_(lib), state_(new_isal_state()) {
        if (state_) lib_.inflate_init(state_.get());
    }
    bool ready() const { return state_ != nullptr; }

    uint64_t memory_need() override { return input_.buffer_size() + kIsalStateBytes; }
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
    IsalState state_;
    bool ended_ = false;
};

class Bzip2Decoder final : public Decoder {
public:
    explicit Bzip2Decoder(PositionedInput input) : Decoder(std::move(input)) {
        stream_.bzalloc = bzip2_allocate;
        stream_.bzfree = bzip2_free;
        ready_ = BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK;
    }
    ~Bzip2Decoder() override {
        if (ready_) BZ2_bzDecompressEnd(&stream_);
    }
    bool ready() const { return ready_; }

    // The block size is the digit after "BZh"; data without it fails before any block is made,
    // and is counted at the largest all the same.
    uint64_t memory_need() override {
        uint64_t digit = 9;
        Error error;
        if (input_.gather(kBzip2Magic.size() + 1, error) &&
            input_.available() > kBzip2Magic.size() &&
            std::string_view(input_.data(), kBzip2Magic.size()) == kBzip2Magic) {
            const char c = input_.data()[kBzip2Magic.size()];
            if (c >= '1' && c <= '9') digit = static_cast<uint64_t>(c - '0');
        }
        return input_.buffer_size() + kBzip2StateMemory +
               digit * kBzip2BlockUnit * kBzip2BytesPerBlockByte;
    }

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

// What libzstd holds to decode the frame that starts `data`: its state, and buffers for a block
// and the window. The window it allocates is no larger than the frame's content where the
// header gives it, and of what it allocates it writes (and so takes from the machine) no more
// than the entry's `size` bytes and one block. Without a frame header (a skippable frame, or
// data that fails to decode), the state alone.
uint64_t zstd_frame_memory(const char* data, size_t n, uint64_t size) {
    ZSTD_frameHeader header{};
    if (ZSTD_getFrameHeader(&header, data, n) != 0 || header.frameType != ZSTD_frame)
        return ZSTD_estimateDCtxSize();
    uint64_t window = header.windowSize;
    if (header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN)
        window = std::min<uint64_t>(window, header.frameContentSize);
    uint64_t written = 0;
    if (__builtin_add_overflow(size, uint64_t{ZSTD_BLOCKSIZE_MAX}, &written)) written = UINT64_MAX;
    window = std::clamp<uint64_t>(std::min(window, written), 1, SIZE_MAX);
    return ZSTD_estimateDStreamSize(static_cast<size_t>(window));
}

// The largest window libzstd can decode: a frame that asks for more than its default (128 MiB)
// is still valid.
int zstd_window_log_max() {
    return ZSTD_dParam_getBounds(ZSTD_d_windowLogMax).upperBound;
}

// One or more frames; the data must end on a frame's end.
class ZstdDecoder final : public Decoder {
public:
    ZstdDecoder(PositionedInput input, uint64_t size)
        : Decoder(std::move(input)),
          size_(size),
          stream_(ZSTD_createDStream_advanced(kZstdMemory)) {
        if (stream_ != nullptr && ZSTD_isError(ZSTD_DCtx_setParameter(stream_, ZSTD_d_windowLogMax,
                                                                      zstd_window_log_max()))) {
            ZSTD_freeDStream(stream_);
            stream_ = nullptr;
        }
    }
    ~ZstdDecoder() override { ZSTD_freeDStream(stream_); }
    bool ready() const { return stream_ != nullptr; }

    // The first frame's need; a later frame that needs more tells the meter as it starts.
    uint64_t memory_need() override {
        if (announced_ == 0) {
            // Data that cannot be read fails the decoding just the same.
            Result<uint64_t> need = frame_memory();
            announced_ = need ? *need : ZSTD_estimateDCtxSize();
        }
        return input_.buffer_size() + announced_;
    }

    Result<size_t> decode(char* out, size_t capacity) override {
        ZSTD_outBuffer output{out, capacity, 0};
        while (output.pos < output.size) {
            Error error;
            if (!input_.fill(error)) return error;
            const bool no_input = input_.available() == 0;
            if (no_input && !frame_open_) break;
            // A frame starts here: libzstd takes its window as it reads the header.
            if (!frame_open_) {
                Result<uint64_t> need = frame_memory();
                if (!need) return need.error();
                if (*need > announced_) {
                    announced_ = *need;
                    if (meter_ != nullptr) meter_->need(input_.buffer_size() + announced_);
                }
            }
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
    // The need of the frame that starts at the input's next byte.
    Result<uint64_t> frame_memory() {
        Error error;
        if (!input_.gather(ZSTD_FRAMEHEADERSIZE_MAX, error)) return error;
        return zstd_frame_memory(input_.data(), input_.available(), size_);
    }

    const uint64_t size_;
    ZSTD_DStream* stream_;
    uint64_t announced_ = 0;  // the largest need told so far
    bool frame_open_ = false;
};

template <typename D>
Result<std::unique_ptr<Decoder>> ready_or_error(std::unique_ptr<D> decoder) {
    if (!decoder->ready()) return io_error(ENOMEM);
    return std::unique_ptr<Decoder>(std::move(decoder));
}

}  // namespace

PositionedInput::PositionedInput(int fd, uint64_t offset, uint64_t length)
    : fd_(fd),
      next_(offset),
      left_(length),
      capacity_(static_cast<size_t>(std::min<uint64_t>(length, kReadBufferSize))) {}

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
    if (!buffer_) {
        buffer_.reset(new (std::nothrow) char[capacity_]);
        if (!buffer_) {
            error = io_error(ENOMEM);
            return false;
        }
    }
    Result<size_t> n = read_into(buffer_.get(), capacity_);
    if (!n) {
        error = n.error();
        return false;
    }
    have_ = *n;
    at_ = 0;
    return true;
}

bool PositionedInput::gather(size_t n, Error& error) {
    if (!fill(error)) return false;
    n = std::min(n, capacity_);
    while (available() < n && left_ > 0) {
        std::memmove(buffer_.get(), data(), available());
        have_ -= at_;
        at_ = 0;
        Result<size_t> got = read_into(buffer_.get() + have_, capacity_ - have_);
        if (!got) {
            error = got.error();
            return false;
        }
        have_ += *got;
    }
    return true;
}

Result<std::unique_ptr<Decoder>> make_decoder(uint16_t method, PositionedInput input,
                                              uint64_t size) {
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
            return ready_or_error(std::make_unique<ZstdDecoder>(std::move(input), size));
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
