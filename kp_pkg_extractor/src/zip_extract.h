// Extraction of a whole archive below a destination directory.
//
// Nothing is ever created outside the destination and nothing already there is followed: the
// folders of a name are walked from the destination's descriptor without following links, each
// file is written under a temporary name (created exclusively, never through a link) and renamed
// over the entry's name, so a repeated name or a planted link is replaced, not written through.
// No link, device or FIFO is made from an entry: every entry that is not a folder becomes a
// regular file holding the entry's bytes (for a link entry, its target text).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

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
// 0664 for a file, less the write bits when the read-only attribute is set.
std::optional<mode_t> recorded_mode(const Entry& entry);

// Extracts every entry into the open directory `dest_fd`. Files are created 0600 and folders
// 0700, then given their recorded bits. Entries are taken in archive order up to the first name
// that would leave the destination, which fails the extraction with "Invalid file path" after the
// entries before it; of entries naming the same place, only the last is written. Several entries
// are extracted at once (the largest first): once one fails, no entry after it in archive order
// is started, the entries before it are still written, and the failure reported is the earliest
// entry's. nullopt on success.
std::optional<Error> extract_all(const Archive& archive, int dest_fd);

}  // namespace kp::zip
