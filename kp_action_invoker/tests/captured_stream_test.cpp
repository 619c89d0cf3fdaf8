// A stream's bytes kept in constant memory: whatever goes to the file in the run's folder (or
// stays in memory when no file can be made there) comes back in order, the cap holds, and the
// folder shows nothing of it.
#include "captured_stream.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

// Byte `i` of a stream that never repeats within a piece.
char byte_at(uint64_t i) { return static_cast<char>((i * 7 + i / 251) & 0xff); }

std::string bytes_from(uint64_t from, size_t count) {
    std::string out(count, '\0');
    for (size_t i = 0; i < count; ++i) out[i] = byte_at(from + i);
    return out;
}

size_t entries_in(const std::filesystem::path& folder) {
    size_t count = 0;
    for (auto it = std::filesystem::directory_iterator(folder);
         it != std::filesystem::directory_iterator(); ++it)
        ++count;
    return count;
}

TEST(CapturedStream, GivesBackWhatWasAppendedWhereverItWasKept) {
    kp::test::TempDir folder;
    const std::string missing = folder / "no-such-folder";
    const uint64_t sizes[] = {0, 1, kp::kCapturedInMemoryBytes - 1, kp::kCapturedInMemoryBytes,
                              3 * kp::kCapturedInMemoryBytes + 12345};
    for (const std::string& where : {folder.str(), missing}) {
        for (uint64_t size : sizes) {
            kp::StreamCapture capture(where);
            // Pieces of uneven lengths, as a pipe gives them.
            for (uint64_t at = 0, piece = 1; at < size; at += piece, piece = piece * 3 % 70001)
                capture.append(bytes_from(at, static_cast<size_t>(std::min(piece, size - at))));
            const kp::CapturedStream stream = capture.take();
            const kp::CapturedStream copy = stream;
            EXPECT_EQ(stream.size(), size) << where << " " << size;
            EXPECT_TRUE(copy.bytes() == bytes_from(0, static_cast<size_t>(size)))
                << where << " " << size;
            // Early stop: the first piece only.
            std::vector<size_t> seen;
            EXPECT_TRUE(stream.for_each_piece([&](std::string_view piece) {
                seen.push_back(piece.size());
                return false;
            }));
            EXPECT_LE(seen.size(), 1u);
            EXPECT_EQ(entries_in(folder.path()), 0u) << "the file has no name in the folder";
        }
    }
}

TEST(CapturedStream, KeepsNoMoreThanTheCap) {
    kp::test::TempDir folder;
    kp::StreamCapture capture(folder.str());
    const std::string piece = bytes_from(0, 1u << 20);
    const uint64_t pieces = kp::kMaxCapturedBytes / piece.size() + 2;
    for (uint64_t i = 0; i < pieces; ++i) capture.append(piece);
    const kp::CapturedStream stream = capture.take();
    EXPECT_EQ(stream.size(), kp::kMaxCapturedBytes);
    uint64_t at = 0;
    bool same = true;
    EXPECT_TRUE(stream.for_each_piece([&](std::string_view got) {
        for (char c : got) same = same && c == piece[at++ % piece.size()];
        return true;
    }));
    EXPECT_EQ(at, kp::kMaxCapturedBytes);
    EXPECT_TRUE(same);
}

}  // namespace
