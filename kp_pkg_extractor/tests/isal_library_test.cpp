/*
 * Checks that the ISA-L and zlib inflate paths behave alike. deflate_raw builds raw deflate
 * streams with chosen zlib settings, and decode feeds them to make_decoder through a memfd, with
 * the zlib-only switch set for that one call. The tests then compare output, error texts and
 * CRC-32 results between the two settings. Every test first asserts that ISA-L loads, so where it
 * is missing they fail rather than compare zlib with itself. Each change to the switch is undone,
 * so the choice made for the whole executable holds between tests.
 */
#include "isal_library.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "fd_io.h"
#include "inflate_choice.h"
#include "zip_decoders.h"

namespace {

using kp::zip::Result;

// Raw deflate of `data` with zlib's `level` and `strategy`, flushed to a block boundary every
// `flush_every` bytes when not 0.
std::string deflate_raw(const std::string& data, int level, int strategy, size_t flush_every = 0) {
    z_stream s{};
    EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, -MAX_WBITS, 8, strategy), Z_OK);
    // deflateBound covers a single one-shot compression, and each Z_FULL_FLUSH adds block-closing
    // bytes beyond it, so 64 bytes per started thousand input bytes are added; 700000 bytes gets
    // 64 * 701 = 44864 extra. All output goes into this one buffer.
    std::string out(deflateBound(&s, data.size()) + 64 * (data.size() / 1000 + 1), '\0');
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    size_t at = 0;
    for (;;) {
        // With flush_every 0 the whole rest goes in one piece; with 5000 over 700000 bytes there
        // are 140 pieces. Empty data gives a zero-length piece that is at once the last, so
        // Z_FINISH still writes a valid empty stream.
        const size_t piece = flush_every == 0 ? data.size() - at : std::min(flush_every, data.size() - at);
        s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + at));
        s.avail_in = static_cast<uInt>(piece);
        at += piece;
        const bool last = at == data.size();
        // Z_FULL_FLUSH ends the block at a byte boundary and drops the history, so each later
        // block starts without back-references; only the last piece ends the stream.
        const int rc = deflate(&s, last ? Z_FINISH : Z_FULL_FLUSH);
        EXPECT_EQ(rc, last ? Z_STREAM_END : Z_OK);
        if (last) break;
    }
    // total_out is the count actually written; the buffer was sized generously and is trimmed to
    // it.
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

std::string varied_bytes(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 7;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245 + 12345;
        // Each third 4096-byte span (i = 0..4095, 12288..16383, ...) holds pseudo-random bytes
        // from a fixed seed, and the spans between repeat 'a'..'g'. This gives the encoders both
        // poorly and highly compressible stretches, the same on every run.
        s[i] = (i / 4096) % 3 == 0 ? static_cast<char>(x >> 24) : static_cast<char>('a' + i % 7);
    }
    return s;
}

// Decodes `packed` as a deflate entry's data through the library the switch selects, asking for
// `capacity` bytes at a time.
Result<std::string> decode(const std::string& packed, size_t capacity, bool zlib_only) {
    // The decoder reads through a descriptor, as it would from an archive file, so the packed
    // bytes are put into an in-memory file.
    kp::UniqueFd fd(::memfd_create("deflate", MFD_CLOEXEC));
    EXPECT_TRUE(kp::write_all(fd.get(), packed));
    // A null library means zlib is in use now, either by the switch or because ISA-L is absent.
    // That value is put back right after make_decoder, so the library is the one taken when the
    // decoder is made.
    const bool restore_zlib_only = kp::zip::isal_library() == nullptr;
    kp::zip::use_zlib_only_for_testing(zlib_only);
    auto decoder = kp::zip::make_decoder(kp::zip::kDeflate,
                                         kp::zip::PositionedInput(fd.get(), 0, packed.size()),
                                         std::numeric_limits<uint64_t>::max());
    kp::zip::use_zlib_only_for_testing(restore_zlib_only);
    if (!decoder) return decoder.error();
    std::string out;
    // A capacity of 1 or 7 forces the decoder to stop and resume mid-block many times;
    // kReadBufferSize matches the package's own reads.
    std::vector<char> buffer(capacity);
    for (;;) {
        Result<size_t> n = (*decoder)->decode(buffer.data(), capacity);
        if (!n) return n.error();
        // A return of 0 marks the end of the entry's data; errors leave through the Result
        // instead.
        if (*n == 0) return out;
        out.append(buffer.data(), *n);
    }
}

TEST(IsalLibrary, LoadsWhereTheBuildDependenciesAreInstalled) {
    ASSERT_TRUE(kp::zip::isal_loadable());
}

// A library whose inflate state is larger than the header's (the soname stays the same across
// such releases) is refused by the check itself, which never lets it write past the state's
// memory; one of the header's size is taken. Both decode the sample right.
TEST(IsalLibrary, OnlyAStateOfTheHeadersSizeIsAccepted) {
    ASSERT_TRUE(kp::zip::isal_loadable());
    EXPECT_TRUE(kp::zip::isal_accepted_for_testing(KP_ISAL_STANDIN_SAME));
    EXPECT_FALSE(kp::zip::isal_accepted_for_testing(KP_ISAL_STANDIN_LARGER));
}

TEST(IsalLibrary, BothLibrariesDecodeEveryKindOfBlockAlike) {
    ASSERT_TRUE(kp::zip::isal_loadable());
    const std::string text = varied_bytes(700000);
    struct Case {
        const char* name;
        std::string data;
        int level;
        int strategy;
        size_t flush_every;
    };
    const Case cases[] = {
        {"stored blocks", text, 0, Z_DEFAULT_STRATEGY, 0},
        {"fixed codes", text, 6, Z_FIXED, 0},
        {"dynamic codes", text, 9, Z_DEFAULT_STRATEGY, 0},
        {"run lengths", text, 6, Z_RLE, 0},
        {"many flushed blocks", text, 1, Z_DEFAULT_STRATEGY, 5000},
        {"empty", "", 6, Z_DEFAULT_STRATEGY, 0},
        {"one byte", "x", 6, Z_DEFAULT_STRATEGY, 0},
    };
    for (const Case& c : cases) {
        const std::string packed = deflate_raw(c.data, c.level, c.strategy, c.flush_every);
        // Each stream is decoded at four capacities and through both libraries, 8 decodes per
        // case.
        for (size_t capacity : {size_t{1}, size_t{7}, size_t{65536}, kp::zip::kReadBufferSize}) {
            for (bool zlib_only : {false, true}) {
                SCOPED_TRACE(testing::Message() << c.name << ", capacity " << capacity
                                                << (zlib_only ? ", zlib" : ", ISA-L"));
                Result<std::string> out = decode(packed, capacity, zlib_only);
                ASSERT_TRUE(out.ok()) << out.error().text();
                // Comparing with == inside EXPECT_TRUE reports a mismatch without printing both
                // 700000-byte strings.
                EXPECT_TRUE(*out == c.data);
            }
        }
    }
}

TEST(IsalLibrary, BothLibrariesRefuseDamagedDataAlike) {
    ASSERT_TRUE(kp::zip::isal_loadable());
    const std::string packed = deflate_raw(varied_bytes(300000), 6, Z_DEFAULT_STRATEGY);
    std::string reserved_block = packed;
    reserved_block[0] = static_cast<char>(0x07);  // final block of the reserved type 3
    const struct {
        const char* name;
        std::string packed;
        const char* text;
    } cases[] = {
        {"cut short", packed.substr(0, packed.size() / 2), "invalid Zip archive: Compressed data ends early"},
        {"no data", "", "invalid Zip archive: Compressed data ends early"},
        {"reserved block type", reserved_block, "invalid Zip archive: Damaged compressed data"},
    };
    for (const auto& c : cases) {
        for (bool zlib_only : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (zlib_only ? ", zlib" : ", ISA-L"));
            Result<std::string> out = decode(c.packed, kp::zip::kReadBufferSize, zlib_only);
            ASSERT_FALSE(out.ok());
            EXPECT_EQ(out.error().text(), c.text);
        }
    }
}

TEST(IsalLibrary, BothChecksumsAgreePieceByPiece) {
    ASSERT_TRUE(kp::zip::isal_loadable());
    const std::string data = varied_bytes(100003);
    for (bool zlib_only : {false, true}) {
        SCOPED_TRACE(zlib_only ? "zlib" : "ISA-L");
        const bool restore_zlib_only = kp::zip::isal_library() == nullptr;
        kp::zip::use_zlib_only_for_testing(zlib_only);
        EXPECT_EQ(kp::zip::isal_library() == nullptr, zlib_only);
        // A fixed value for the nine ASCII digits checks the running CRC from a start of 0.
        EXPECT_EQ(kp::zip::crc32_update(0, "123456789", 9), 0xCBF43926u);
        uint32_t crc = kp::zip::crc32_update(0, data.data(), 5);
        // Chaining the running value over a 5-byte head and the 99998-byte rest must equal zlib's
        // one-shot crc32_z over all 100003 bytes.
        crc = kp::zip::crc32_update(crc, data.data() + 5, data.size() - 5);
        EXPECT_EQ(crc, crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
        kp::zip::use_zlib_only_for_testing(restore_zlib_only);
    }
}

}  // namespace
