/*
 * Creates directories with fixed permission bits, refusing a regular file or a symbolic link at
 * the last level, and rewrites path spellings by checking each ".." against the real file system.
 * create_dir_secure and create_dir_exclusive share make_dirs, a recursive mkdir -p that accepts
 * any level already present as a directory, following links. resolve_folder_spelling walks a path
 * step by step and lstats the prefix before each ".." to decide whether it can be folded away. The
 * remaining functions are small existence and text helpers. Refusals are reported on standard
 * output and flushed at once.
 */
#include "dirs.h"

#include "text.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

namespace kp {
namespace {

mode_t mode_bits(DirMode mode) {
    switch (mode) {
        case DirMode::Temp:
            // These are the sticky bit with read and search for everyone and no write bits; the
            // process umask can only remove bits.
            return 01555;
        case DirMode::Extract:
            return 01755;
        case DirMode::Log:
            return 0755;
    }
    // This is reached only when a value outside the enumerators is cast to DirMode.
    return 0700;  // not a DirMode value: grant the least
}

void say(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Flushes so the message appears at once, before any later output or exit.
    std::fflush(stdout);
}

// A trailing slash makes lstat resolve a final symbolic link, which would hide the very link
// the caller must refuse.
std::string without_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

bool is_directory_followed(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with the same bits for every level. A level that exists already counts when it is
// a directory (following links: a parent such as /var/log may legitimately be one).
bool make_dirs(const std::filesystem::path& path, mode_t bits) {
    if (path.empty()) return true;
    // The full path is tried first. Only ENOENT, meaning a missing parent, leads to creating the
    // parents and retrying. For /a/b/c where only /a exists, c fails, /a/b is made, then c
    // succeeds.
    if (::mkdir(path.c_str(), bits) == 0) return true;
    if (errno == ENOENT) {
        std::filesystem::path parent = path.parent_path();
        // Comparing parent with path stops the recursion at "/", whose parent is itself. A single
        // relative name has an empty parent, which make_dirs accepts.
        if (parent != path && make_dirs(parent, bits) && ::mkdir(path.c_str(), bits) == 0)
            return true;
    }
    // EEXIST, another error, or a creation by someone else all end here: the result is true only
    // if a directory now stands at the path, with links followed.
    return is_directory_followed(path);
}

bool accept_existing_dir(const std::string& path) {
    struct stat own {};
    // lstat uses the spelling without trailing slashes so that a link written as "link/" is still
    // seen as a link.
    if (::lstat(without_trailing_slashes(path).c_str(), &own) != 0) return false;
    if (S_ISLNK(own.st_mode)) {
        say("Security risk; directory is a symbolic link: " + path + "\n");
        return false;
    }
    return true;
}

// The steps joined into a path ("." or "/" for none).
std::string joined_steps(bool absolute, const std::vector<std::string>& steps) {
    // For example, an absolute path with steps a and b gives "/a/b", and a relative path with no
    // steps gives ".".
    std::string path = absolute ? "/" : "";
    for (const std::string& step : steps) {
        if (!path.empty() && path.back() != '/') path += '/';
        path += step;
    }
    return path.empty() ? "." : path;
}

}  // namespace

bool create_dir_secure(const std::string& path, DirMode mode) {
    if (path.empty()) return false;
    struct stat st {};
    // stat follows links, so a link to a directory reaches accept_existing_dir, which refuses it
    // through lstat. A link to a regular file is reported as an existing file. Other types, and a
    // failed stat, fall through to make_dirs, whose final check decides.
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode)) {
            say("File already exists: " + path + "\n");
            return false;
        }
        if (S_ISDIR(st.st_mode)) return accept_existing_dir(path);
    }
    return make_dirs(path, mode_bits(mode));
}

bool create_dir_exclusive(const std::string& path, DirMode mode) {
    // Trailing slashes are removed so that parent_path gives the real parent; "a/b/" would
    // otherwise report "a/b" as its parent.
    const std::filesystem::path own = without_trailing_slashes(path);
    if (own.empty()) return false;
    const std::filesystem::path parent = own.parent_path();
    if (!parent.empty() && parent != own && !make_dirs(parent, mode_bits(mode))) return false;
    // mkdir fails for anything already there, including a dangling link, and that failure is what
    // makes the last level exclusive.
    return ::mkdir(own.c_str(), mode_bits(mode)) == 0;
}

FolderSpelling resolve_folder_spelling(std::string_view path) {
    const bool absolute = path.starts_with('/');
    std::vector<std::string> steps;
    size_t at = 0;
    // The loop uses <= so that the text after the last slash is handled too; when no slash
    // remains, at becomes size + 1 and the loop ends.
    while (at <= path.size()) {
        const size_t slash = std::min(path.find('/', at), path.size());
        const std::string_view step = path.substr(at, slash - at);
        at = slash + 1;
        if (step.empty() || step == ".") continue;
        // A ".." is kept as a step when there is no earlier step to fold into or the earlier step
        // is itself ".."; for example, "../../x" stays as written.
        if (step != ".." || steps.empty() || steps.back() == "..") {
            // "/.." is "/"; a leading ".." of a relative path is the working folder's parent.
            if (!(step == ".." && steps.empty() && absolute)) steps.emplace_back(step);
            continue;
        }
        // The path up to the step before this ".." is checked without following a final link. If
        // "/tmp/d" is a folder, "/tmp/d/.." becomes "/tmp"; if d is a link, the ".." stays.
        const std::string before = joined_steps(absolute, steps);
        struct stat st {};
        if (::lstat(before.c_str(), &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)))
            return {.path = {}, .unreachable = before};
        if (S_ISLNK(st.st_mode))
            steps.emplace_back(step);  // from the link's target, whichever it is at each use
        else
            steps.pop_back();
    }
    return {.path = joined_steps(absolute, steps), .unreachable = {}};
}

bool path_exists(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool path_join_exists(const std::filesystem::path& base, const std::filesystem::path& name) {
    return path_exists(base / name);
}

bool path_missing(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return false;
    // ENOTDIR counts as missing because a file in the prefix means nothing can be at the path. Any
    // other failure, such as EACCES, gives false, since presence cannot be ruled out.
    return errno == ENOENT || errno == ENOTDIR;
}

bool is_dir_empty(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::directory_iterator it(path, ec);
    // Any error opening the folder gives false. directory_iterator skips "." and "..", so an
    // iterator that starts at the end means the folder has no entries.
    return !ec && it == std::filesystem::directory_iterator();
}

std::string path_to_string(const std::filesystem::path& path) {
    return is_valid_utf8(path.native()) ? path.native() : std::string();
}

std::string join_path(const std::filesystem::path& dir, const std::filesystem::path& name) {
    return path_to_string(dir / name);
}

std::string current_dir_string() {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    return ec ? std::string() : utf8_lossy(cwd.native());
}

void trim_newline(std::string& text) {
    if (text.empty() || text.back() != '\n') return;
    text.pop_back();
    // "ab\r\n" becomes "ab", while "ab\r" stays as it is because no line feed was removed.
    if (!text.empty() && text.back() == '\r') text.pop_back();
}

}  // namespace kp
