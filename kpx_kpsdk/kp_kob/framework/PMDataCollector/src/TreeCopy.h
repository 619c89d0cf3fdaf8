// The copy of one folder from the secure-update disk, done in the program: real folders and
// regular files only, no link followed or made.
#pragma once

#include <string>
#include <string_view>

#include "fd_io.h"

// Opens the regular file `file` found directly in the folder `source` for reading, without
// following a link or waiting on a special file. 0 with `fd` open when it was opened; 0 with
// `fd` closed when the folder holds no such regular file; else the errno that stopped it.
int OpenFileIn(const std::string& source, std::string_view file, kp::UniqueFd& fd);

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
