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

#include <optional>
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

// Extracts every entry into the open directory `dest_fd`. Files are created with their recorded
// bits (0600 when they record none) and folders 0700; where the process's file-creation mask
// took some of the recorded bits, they are set once the file is written, and folders get theirs
// last. Entries are taken in archive order up to the first name
// that would leave the destination, which fails the extraction with "Invalid file path" after the
// entries before it; of entries naming the same place, only the last is written. Several entries
// are extracted at once (the largest first): once one fails, no entry after it in archive order
// is started, the entries before it are still written, and the failure reported is the earliest
// entry's. nullopt on success.
std::optional<Error> extract_all(const Archive& archive, int dest_fd);

}  // namespace kp::zip
