// Directory creation that refuses files and symbolic links, existence tests, and the text form
// of paths shared by the update side.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kp {

// Permission bits of the directories create_dir_secure makes (the process umask applies).
enum class DirMode : uint8_t {
    Temp = 0,     // 01555: the run's work folder
    Extract = 1,  // 01755: the folder of the extract command
    Log = 2,      // 0755: the log folders
};

// True when `path` is (now) a real directory. An existing regular file or a symbolic link to a
// directory is refused with a line on standard output; an existing real directory is accepted
// as it is. Missing parents are created with the same permission bits.
bool create_dir_secure(const std::string& path, DirMode mode);
// Like create_dir_secure for the missing parents, but the last level must be new: false when
// anything at all is already there (a folder that exists may belong to someone else).
bool create_dir_exclusive(const std::string& path, DirMode mode);

// A folder's path spelled without empty and "." steps, and without each ".." that follows a
// real folder (it goes with that folder's step, which is what the kernel does with it): the last
// step is then the folder's own name, or a ".." that the kernel takes from a symbolic link's
// target, so that a test, a creation and a removal of the spelling all act on the one folder the
// kernel reaches. A ".." after a step that is missing or no folder reaches nothing.
struct FolderSpelling {
    std::string path;         // "." or "/" when no step is left; empty when `unreachable` is set
    std::string unreachable;  // the path up to the step before a ".." that reaches nothing
};
FolderSpelling resolve_folder_spelling(std::string_view path);

// True when the path's metadata can be read, following symbolic links.
bool path_exists(const std::filesystem::path& path);
bool path_join_exists(const std::filesystem::path& base, const std::filesystem::path& name);
// True only when nothing at all is there: a dangling symbolic link is something.
bool path_missing(const std::filesystem::path& path);
// True when the directory can be read and has no entries; false when it cannot be read.
bool is_dir_empty(const std::filesystem::path& path);

// The path as UTF-8 text; empty when it is not valid UTF-8.
std::string path_to_string(const std::filesystem::path& path);
// path_to_string of dir joined with name.
std::string join_path(const std::filesystem::path& dir, const std::filesystem::path& name);
// The working directory as text, bytes that are not UTF-8 shown as U+FFFD; empty on failure.
std::string current_dir_string();

// Removes one trailing line feed and, only then, one trailing carriage return.
void trim_newline(std::string& text);

}  // namespace kp
