// The recursive folder copy and file lister that payload staging and the rollback command use.
#pragma once

#include <string>
#include <vector>

namespace kp {

// Appends every file below `dir` to `files`, each as `dir` joined with its path below it (bytes
// that are not UTF-8 shown as U+FFFD), in the order the folders list them. A symbolic link is
// listed like a file and never entered, so a link loop cannot make the listing endless. 0, or -1
// when `dir` itself or any entry below it could not be read (what was found is kept).
int list_files_recursive(std::string dir, std::vector<std::string>& files);

// Copies the content of `source` into `target` (created, one level, when missing). Each folder
// below lands on a new folder: one whose name is already taken in the target (by anything) is a
// failure, never merged into. A file replaces one of the same name and takes over the source's
// permission bits, written under a temporary name first so that a failed copy leaves no partial
// file; a symbolic link is copied as a link, never followed. A target that exists as anything
// but a real folder (a file, a symbolic link), or a source that is a symbolic link, is a
// failure. Returns true on failure; a source that is not a folder (a missing one, for instance)
// is a success that creates nothing. The source is never changed.
bool copy_dir(const std::string& source, const std::string& target);

}  // namespace kp
