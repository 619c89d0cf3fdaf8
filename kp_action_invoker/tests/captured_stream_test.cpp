// A stream's bytes kept in constant memory: whatever goes to the file in the run's folder (or
// stays in memory when no file can be made there) comes back in order, the cap holds, and the
// folder shows nothing of it.
#include "captured_stream.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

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


// The file takes the disk only down to its reserve and the bytes past it stay in memory; what
// went to either comes back whole and in order. Each disk is a tmpfs of the case's size, mounted
// in a child's own mount namespace.
TEST(CapturedStream, SpoolsOnlyWhileTheDiskKeepsItsReserve) {
    constexpr int kNoNamespace = 99;
    constexpr uint64_t kMiB = 1u << 20;
    constexpr uint64_t kFlood = 24 * kMiB;
    struct Case {
        uint64_t disk_mib;
        uint64_t least_spooled;  // bytes the disk shows taken at the end
        uint64_t most_spooled;
    };
    const Case cases[] = {
        {2, 0, 0},                                                  // below the reserve
        {72, 4 * kMiB, 8 * kMiB},                                   // the file, then memory
        {128, kFlood - kp::kCapturedInMemoryBytes, kFlood},         // room for all of it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.disk_mib) + " MiB disk");
        kp::test::TempDir folder;
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const std::string size = "size=" + std::to_string(c.disk_mib) + "m";
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("kp-test", folder.str().c_str(), "tmpfs", 0, size.c_str()) != 0)
                ::_exit(kNoNamespace);
            struct statvfs disk {};
            uint64_t least_free = UINT64_MAX;
            // Bytes taken on the disk; the least it had free so far is kept.
            const auto taken = [&] {
                if (::statvfs(folder.str().c_str(), &disk) != 0) ::_exit(kNoNamespace);
                least_free = std::min<uint64_t>(least_free, disk.f_bavail * disk.f_frsize);
                return (disk.f_blocks - disk.f_bavail) * disk.f_frsize;
            };
            kp::StreamCapture capture(folder.str());
            for (uint64_t at = 0, piece = 1; at < kFlood; at += piece, piece = piece * 3 % 70001) {
                capture.append(bytes_from(at, static_cast<size_t>(std::min(piece, kFlood - at))));
                (void)taken();
            }
            const uint64_t spooled = taken();
            const uint64_t reserve =
                std::max<uint64_t>(kp::kSpoolReserveBytes, disk.f_blocks * disk.f_frsize / 10);
            const kp::CapturedStream stream = capture.take();
            int wrong = 0;
            if (stream.size() != kFlood || stream.bytes() != bytes_from(0, kFlood)) wrong |= 1;
            if (spooled < c.least_spooled || spooled > c.most_spooled) wrong |= 2;
            if (spooled > 0 && least_free < reserve) wrong |= 4;
            ::_exit(wrong);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no mount namespace here";
        EXPECT_EQ(WEXITSTATUS(status), 0)
            << "1: bytes lost or out of order; 2: not as much on the disk as expected; 4: the "
               "reserve taken";
    }
}

}  // namespace
