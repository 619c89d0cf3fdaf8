#include "isal_library.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace kp::zip {
namespace {

constexpr const char* kSoname = "libisal.so.2";

std::atomic<bool> g_zlib_only{false};

// Text that compresses into a dynamic-Huffman block with matches, and its raw deflate form.
std::string sample_text() {
    std::string text;
    for (int i = 0; text.size() < 6000; ++i)
        text += "firmware image block " + std::to_string(i * 7919 % 1000) + " status=enabled\n";
    return text;
}

std::string deflate_raw(const std::string& text) {
    z_stream s{};
    if (deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    std::string out(deflateBound(&s, text.size()), '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    s.avail_in = static_cast<uInt>(text.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    const bool done = deflate(&s, Z_FINISH) == Z_STREAM_END;
    out.resize(s.total_out);
    deflateEnd(&s);
    return done ? out : std::string();
}

static_assert(kIsalStateBytes % alignof(inflate_state) == 0);

// What the room behind the header's size holds while the sample is decoded.
constexpr unsigned char kUntouched = 0xa5;

// The sample check's state: kIsalStateBytes that end where a page no one may touch begins, the
// room behind the header's size filled with kUntouched. A library whose state is larger than the
// header's writes into that room, where the check sees it, or (far larger) stops at the guard
// page; it never writes into memory that is not the state's.
class GuardedState {
public:
    GuardedState() {
        const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        usable_ = (kIsalStateBytes + page - 1) / page * page;
        length_ = usable_ + page;
        void* base = ::mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                            -1, 0);
        if (base == MAP_FAILED) return;
        base_ = static_cast<unsigned char*>(base);
        if (::mprotect(base_ + usable_, page, PROT_NONE) != 0) {
            ::munmap(base_, length_);
            base_ = nullptr;
            return;
        }
        unsigned char* start = base_ + usable_ - kIsalStateBytes;
        state_ = ::new (static_cast<void*>(start)) inflate_state;
        std::memset(room(), kUntouched, kIsalStateBytes - sizeof(inflate_state));
    }
    ~GuardedState() {
        if (base_ != nullptr) ::munmap(base_, length_);
    }
    GuardedState(const GuardedState&) = delete;
    GuardedState& operator=(const GuardedState&) = delete;

    inflate_state* state() const { return state_; }
    // Nothing was written behind the header's size.
    bool room_untouched() const {
        return std::all_of(room(), base_ + usable_, [](unsigned char b) { return b == kUntouched; });
    }

private:
    unsigned char* room() const { return reinterpret_cast<unsigned char*>(state_ + 1); }

    unsigned char* base_ = nullptr;
    size_t usable_ = 0;
    size_t length_ = 0;
    inflate_state* state_ = nullptr;
};

// The bound entry points decode a sample exactly, end the stream where it ends, and check it
// as zlib does, within the header's size of state: a library whose state layout differs from
// the header's is never used.
bool decodes_sample(const IsalLibrary& lib) {
    const std::string text = sample_text();
    std::string packed = deflate_raw(text);
    if (packed.empty()) return false;
    GuardedState guarded;
    inflate_state* state = guarded.state();
    if (state == nullptr) return false;
    lib.inflate_init(state);
    std::string out(text.size() + 16, '\0');
    state->next_in = reinterpret_cast<uint8_t*>(packed.data());
    state->avail_in = static_cast<uint32_t>(packed.size());
    state->next_out = reinterpret_cast<uint8_t*>(out.data());
    state->avail_out = static_cast<uint32_t>(out.size());
    const bool ended = lib.inflate(state) == ISAL_DECOMP_OK &&
                       state->block_state == ISAL_BLOCK_FINISH;
    if (!guarded.room_untouched() || !ended) return false;
    out.resize(out.size() - state->avail_out);
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    return out == text &&
           lib.crc32_gzip_refl(0, bytes, text.size()) == crc32_z(0, bytes, text.size());
}

template <typename Fn>
bool bind(void* handle, const char* name, Fn& slot) {
    slot = std::bit_cast<Fn>(::dlsym(handle, name));
    return slot != nullptr;
}

// The entry points of the library open at `handle`, when it has them all and passes the check.
bool bind_checked(void* handle, IsalLibrary& lib) {
    return bind(handle, "isal_inflate_init", lib.inflate_init) &&
           bind(handle, "isal_inflate", lib.inflate) &&
           bind(handle, "crc32_gzip_refl", lib.crc32_gzip_refl) && decodes_sample(lib);
}

// Loaded once; the handle is never closed, so the entry points stay valid for the process.
const IsalLibrary* load() {
    static const IsalLibrary* const loaded = []() -> const IsalLibrary* {
        void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return nullptr;
        static IsalLibrary lib;
        if (bind_checked(handle, lib)) return &lib;
        ::dlclose(handle);
        return nullptr;
    }();
    return loaded;
}

}  // namespace

void IsalStateFree::operator()(inflate_state* state) const {
    ::operator delete(state, std::align_val_t{alignof(inflate_state)});
}

IsalState new_isal_state() {
    void* memory =
        ::operator new(kIsalStateBytes, std::align_val_t{alignof(inflate_state)}, std::nothrow);
    return IsalState(memory != nullptr ? ::new (memory) inflate_state : nullptr);
}

const IsalLibrary* isal_library() {
    return g_zlib_only.load(std::memory_order_relaxed) ? nullptr : load();
}

void use_zlib_only_for_testing(bool zlib_only) { g_zlib_only.store(zlib_only); }

bool isal_loadable() { return load() != nullptr; }

bool isal_accepted_for_testing(const char* path) {
    void* handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return false;
    IsalLibrary lib;
    const bool accepted = bind_checked(handle, lib);
    ::dlclose(handle);
    return accepted;
}

}  // namespace kp::zip
