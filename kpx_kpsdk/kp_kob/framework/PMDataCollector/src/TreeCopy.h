// The copy of one folder from the secure-update disk, done in the program: real folders and
// regular files only, no link followed or made.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Reads the regular file `file` found directly in the folder `source` into `text`, its first
// `limit` bytes at most, without following a link or waiting on a special file. 0 with `text`
// set when it was read; 0 with `text` empty (nullopt) when the folder holds no such regular
// file; else the errno that stopped it.
int ReadFileIn(const std::string& source, std::string_view file, size_t limit,
               std::optional<std::string>& text);

// Copies the regular file `file` found directly in the folder `source` as
// `target`/`name`/`file`, making that folder when needed. The copy is made under a temporary
// name and renamed into place when whole. 0 when it was copied, or when the folder holds no such
// file; else the errno that stopped it (nothing it made is left behind).
int CopyFileInto(const std::string& source, const std::string& target, std::string_view name,
                 std::string_view file);

// Copies the folder `source` as `target`/`name`, leaving out the top-level entry named `skip`
// (any case: the disk's FAT file system does not tell names apart by case), which was copied on
// its own before. The copy is made under a temporary name and put in place only when whole:
// renamed to `target`/`name`, or, where that folder already holds what was copied on its own,
// its entries moved into it. 0, or the errno that stopped it (the partial copy is removed); EINTR
// when the run was asked to stop.
int CopyFolderInto(const std::string& source, const std::string& target, std::string_view name,
                   std::string_view skip = {});
