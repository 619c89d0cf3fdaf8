/*
 * Implements the capped capture that spills to disk. StreamCapture::append trims each chunk to the
 * room kMaxCapturedBytes leaves and adds it to the in-memory tail. Once the tail reaches
 * kCapturedInMemoryBytes, it moves to the end of an unnamed file. The shared Content keeps the
 * rule that the first in_file bytes sit in the file and the rest in tail: size adds the two, and
 * for_each_piece reads the file range before handing over the tail. take moves the Content into a
 * CapturedStream; after that the capture holds nothing, and append returns at once.
 */
#include "captured_stream.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>

namespace kp {

struct CapturedStream::Content {
    UniqueFd file;         // the first `in_file` bytes
    uint64_t in_file = 0;
    std::string tail;      // the bytes after them
};

namespace {

constexpr unsigned kNameAttempts = 16;

// An unnamed file in `folder`, gone with its descriptor. Where the file system cannot make one, a
// fresh name is made exclusively and removed at once, before anything is written.
int open_unnamed_file(const std::string& folder) {
    if (folder.empty()) return -1;
    // O_TMPFILE asks for a file with no name in the folder. When that open fails, the named
    // fallback below is tried.
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // One counter shared by every capture in the process, so two streams in one folder never pick
    // the same name; the pid keeps processes apart.
    static std::atomic<unsigned> counter{0};
    for (unsigned attempt = 0; attempt < kNameAttempts; ++attempt) {
        const std::string name = folder + "/.kp-output-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(counter.fetch_add(1));
        fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::unlink(name.c_str());
            return fd;
        }
        // Only a name clash is retried, up to kNameAttempts times; any other error gives up at
        // once.
        if (errno != EEXIST) break;
    }
    return -1;
}

// Whether `bytes` more on the disk of `fd` leave it its reserve; not when the disk does not say.
bool leaves_reserve(int fd, uint64_t bytes) {
    struct statvfs disk {};
    if (::fstatvfs(fd, &disk) != 0) return false;
    // Block counts are in f_frsize units; f_bsize is used when f_frsize reads zero.
    const uint64_t unit = disk.f_frsize != 0 ? disk.f_frsize : disk.f_bsize;
    const uint64_t size = static_cast<uint64_t>(disk.f_blocks) * unit;
    const uint64_t free = static_cast<uint64_t>(disk.f_bavail) * unit;
    // For example, a 10 GiB disk reserves about 1 GiB, its 10 percent, over the 64 MiB floor.
    // Dividing before multiplying keeps the product from overflowing.
    const uint64_t reserve = std::max(kSpoolReserveBytes, size / 100 * kSpoolReservePercent);
    // Checking free >= reserve first keeps the unsigned subtraction from wrapping.
    return free >= reserve && free - reserve >= bytes;
}

// Writes `bytes` at `offset`; returns how many were written before a failure, if one came.
size_t write_at(int fd, uint64_t offset, std::string_view bytes, bool& failed) {
    size_t done = 0;
    while (done < bytes.size()) {
        // pwrite takes an explicit offset and leaves the descriptor's file position unused, so
        // each write lands right after the bytes already spooled.
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                   static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write counts as a failure, so the loop cannot spin.
        if (n <= 0) {
            failed = true;
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

}  // namespace

uint64_t CapturedStream::size() const {
    return content_ ? content_->in_file + content_->tail.size() : 0;
}

bool CapturedStream::for_each_piece(const PieceConsumer& consume) const {
    if (!content_) return true;
    bool stopped = false;
    if (content_->in_file > 0) {
        const int error = read_range_chunks(content_->file.get(), 0, content_->in_file,
                                            [&](std::string_view piece) {
                                                // A consumer that returns false stops the file
                                                // reading, and the tail is then withheld too.
                                                stopped = !consume(piece);
                                                return !stopped;
                                            });
        // A nonzero result from read_range_chunks reports false, even after some pieces have
        // already reached the consumer.
        if (error != 0) return false;
    }
    if (!stopped && !content_->tail.empty()) consume(content_->tail);
    return true;
}

std::string CapturedStream::bytes() const {
    std::string all;
    all.reserve(static_cast<size_t>(size()));
    (void)for_each_piece([&](std::string_view piece) {
        all.append(piece);
        return true;
    });
    return all;
}

StreamCapture::StreamCapture(std::string folder)
    : folder_(std::move(folder)), content_(std::make_shared<CapturedStream::Content>()) {}

StreamCapture::~StreamCapture() = default;

void StreamCapture::append(std::string_view bytes) {
    if (!content_) return;
    const uint64_t kept = content_->in_file + content_->tail.size();
    // room is zero once kept reaches the cap; the min keeps the subtraction from wrapping. Bytes
    // past the room are dropped.
    const uint64_t room = kMaxCapturedBytes - std::min<uint64_t>(kMaxCapturedBytes, kept);
    content_->tail.append(bytes.substr(0, static_cast<size_t>(std::min<uint64_t>(room, bytes.size()))));
    // Once in_memory_only_ is set, the tail simply grows in memory, bounded only by the cap.
    if (content_->tail.size() >= kCapturedInMemoryBytes && !in_memory_only_) move_to_file();
}

void StreamCapture::move_to_file() {
    CapturedStream::Content& c = *content_;
    if (!c.file.valid()) c.file.reset(open_unnamed_file(folder_));
    // Spooling stops for good when the file cannot be made or the disk lacks room. An empty file
    // is closed, but one already holding the first bytes is kept, since those are read back from
    // it.
    if (!c.file.valid() || !leaves_reserve(c.file.get(), c.tail.size())) {
        in_memory_only_ = true;
        if (c.in_file == 0) c.file.reset();
        return;
    }
    // write_at sets in_memory_only_ on failure. Only the bytes actually written leave the tail, so
    // a partial write still keeps the file-then-tail order.
    const size_t written = write_at(c.file.get(), c.in_file, c.tail, in_memory_only_);
    c.in_file += written;
    c.tail.erase(0, written);
}

CapturedStream StreamCapture::take() {
    CapturedStream stream;
    // content_ is left null, which makes later appends return early.
    stream.content_ = std::move(content_);
    return stream;
}

}  // namespace kp
