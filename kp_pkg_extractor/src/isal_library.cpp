#include "isal_library.h"

#include <dlfcn.h>
#include <zlib.h>

#include <atomic>
#include <bit>
#include <memory>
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

// The bound entry points decode a sample exactly, end the stream where it ends, and check it
// as zlib does: a library whose state layout differs from the header's is never used.
bool decodes_sample(const IsalLibrary& lib) {
    const std::string text = sample_text();
    std::string packed = deflate_raw(text);
    if (packed.empty()) return false;
    auto state = std::make_unique<inflate_state>();
    lib.inflate_init(state.get());
    std::string out(text.size() + 16, '\0');
    state->next_in = reinterpret_cast<uint8_t*>(packed.data());
    state->avail_in = static_cast<uint32_t>(packed.size());
    state->next_out = reinterpret_cast<uint8_t*>(out.data());
    state->avail_out = static_cast<uint32_t>(out.size());
    if (lib.inflate(state.get()) != ISAL_DECOMP_OK || state->block_state != ISAL_BLOCK_FINISH)
        return false;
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

// Loaded once; the handle is never closed, so the entry points stay valid for the process.
const IsalLibrary* load() {
    static const IsalLibrary* const loaded = []() -> const IsalLibrary* {
        void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return nullptr;
        static IsalLibrary lib;
        if (bind(handle, "isal_inflate_init", lib.inflate_init) &&
            bind(handle, "isal_inflate", lib.inflate) &&
            bind(handle, "crc32_gzip_refl", lib.crc32_gzip_refl) && decodes_sample(lib))
            return &lib;
        ::dlclose(handle);
        return nullptr;
    }();
    return loaded;
}

}  // namespace

const IsalLibrary* isal_library() {
    return g_zlib_only.load(std::memory_order_relaxed) ? nullptr : load();
}

void use_zlib_only_for_testing(bool zlib_only) { g_zlib_only.store(zlib_only); }

bool isal_loadable() { return load() != nullptr; }

}  // namespace kp::zip
