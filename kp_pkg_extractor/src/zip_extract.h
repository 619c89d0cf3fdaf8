// Extraction of a whole archive below a destination directory.
//
// Nothing is ever created outside the destination and nothing already there is followed: the
// folders of a name are walked from the destination's descriptor without following links, and
// each file is created exclusively under its name, never through a link. Where the name is taken
// already (a link planted in the destination), the file is written beside it under a temporary
// name that no entry of the archive can have and renamed over it, so that what was there is
// replaced, not written through.
// No link, device or FIFO is made from an entry: every entry that is not a folder becomes a
// regular file holding the entry's bytes (for a link entry, its target text).
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zip_archive.h"
#include "zip_error.h"

namespace kp::zip {

// Where an entry lands below the destination, as "a/b" (empty: the destination itself): empty
// and "." components dropped, ".." taking back the one before it. nullopt when the name holds a
// NUL byte, is absolute or climbs above the destination.
std::optional<std::string> entry_path(std::string_view name);

// The permission bits the entry records, or nullopt when it records none: for entries made on
// Unix the upper half of the external attributes (type bits dropped; a link's bits say nothing
// of the file it becomes); for entries made on DOS with non-zero attributes 0775 for a folder or
// 0664 for a file, less the write bits when the read-only attribute is set. Never the set-id and
// sticky bits, nor write bits for the group or others: root runs the plug-ins from a folder
// other users can reach.
std::optional<mode_t> recorded_mode(const Entry& entry);

// The start of this extraction's temporary names: ".kpx<n>." with the smallest n such that no
// component of `paths` begins with it, so that no entry can be named like a temporary.
std::string temporary_stem(const std::vector<std::string>& paths);

// What the entries extracted at once may hold to decode and write (decoder state and window,
// input buffer, the pieces of a file written by a thread of its own), beside the extraction's own
// few buffers, so that the process stays within 16 MiB.
inline constexpr uint64_t kExtractionMemoryBudget = 8u << 20;

// The account of that memory. An entry starts once its need fits beside what the running entries
// hold, or at once when no entry holds any, so that an entry needing more than the whole budget
// (a zstd frame with a large window) still runs, alone. An entry whose data needs more further
// on waits the same way; when every entry holding memory waits so, the first of them goes on.
class MemoryBudget {
public:
    explicit MemoryBudget(uint64_t limit = kExtractionMemoryBudget) : limit_(limit) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // Waits until `bytes` may be held, then holds them for one more entry.
    void acquire(uint64_t bytes);
    // Waits until `bytes` more may be held by the entry `order` (lower goes first), then adds
    // them to what it holds.
    void grow(size_t order, uint64_t bytes);
    // An entry gives back all it holds.
    void release(uint64_t bytes);

    // The most held at once, and the most entries holding memory at once.
    uint64_t peak() const;
    size_t peak_holders() const;

private:
    void held_more(uint64_t bytes);

    const uint64_t limit_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t held_ = 0;
    size_t holders_ = 0;
    std::set<size_t> growing_;  // entries waiting in grow
    uint64_t peak_ = 0;
    size_t peak_holders_ = 0;
};

// Extracts every entry into the open directory `dest_fd`. Files are created with their recorded
// bits (0600 when they record none) and folders 0700; where the process's file-creation mask
// took some of the recorded bits, they are set once the file is written, and folders get theirs
// last. Entries are taken in archive order up to the first name
// that would leave the destination, which fails the extraction with "Invalid file path" after the
// entries before it; of entries naming the same place, only the last is written. Several entries
// are extracted at once (the largest first): once one fails, no entry after it in archive order
// is started, the entries before it are still written, and the failure reported is the earliest
// entry's. Entries start as `budget` lets them. Once the run is asked to stop (kp::stop_requested)
// no entry starts and no file gets another piece: the extraction fails with the i/o error EINTR,
// and the file it was writing is removed. nullopt on success.
std::optional<Error> extract_all(const Archive& archive, int dest_fd, MemoryBudget& budget);
// The same within kExtractionMemoryBudget.
std::optional<Error> extract_all(const Archive& archive, int dest_fd);

}  // namespace kp::zip
