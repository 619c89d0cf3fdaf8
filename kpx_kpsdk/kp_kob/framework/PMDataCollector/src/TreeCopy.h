// The copy of one folder from the secure-update disk, done in the program: real folders and
// regular files only, no link followed or made.
#pragma once

#include <string>
#include <string_view>

// Copies the folder `source` as `target`/`name`. The copy is made under a temporary name and
// renamed into place when whole, so `target`/`name` never holds a partial copy. 0, or the errno
// that stopped it (a partial copy is removed).
int CopyFolderInto(const std::string& source, const std::string& target, std::string_view name);
