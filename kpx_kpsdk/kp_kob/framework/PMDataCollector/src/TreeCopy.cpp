/*
 * Copies a folder, or a single file, from a source folder into a target folder, and can open one
 * file there for reading. Every entry is reached through folder descriptors and opened with
 * O_NOFOLLOW, and anything that is neither a folder nor a regular file is left out. CopyFolderInto
 * builds the whole copy under a hidden ".<name>.partial" folder through the recursive copy_below.
 * put_in_place then renames that folder to the final name or, when the final folder already has
 * content, moves each entry into it. CopyFileInto copies on its own the one file the folder copy
 * is told to skip, so both end in the same final folder. Each step returns 0 or an errno and
 * removes its temporary copy when it fails.
 */
#include "TreeCopy.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "fd_io.h"
#include "file_tree.h"
#include "stop_latch.h"

namespace {

// Folders on the disk nest no deeper than this; deeper ones are refused.
constexpr int kMaxDepth = 32;
// copy_file allocates one buffer of this size per file and moves at most this many bytes per read.
constexpr size_t kCopyBuffer = 64 * 1024;
// O_DIRECTORY makes opening anything but a folder fail, and O_NOFOLLOW refuses a final symbolic
// link, so a link put in place of a folder is never entered.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

kp::UniqueFd open_folder(const std::string& path) {
    return kp::UniqueFd(::open(path.c_str(), kDirectoryFlags));
}

kp::UniqueFd open_folder_at(int dir, const std::string& name) {
    return kp::UniqueFd(::openat(dir, name.c_str(), kDirectoryFlags));
}

// Returns 0 or the errno that stopped the copy. O_EXCL makes the target fail with EEXIST instead
// of writing into an existing entry, O_NONBLOCK keeps the open from waiting on a FIFO, and the new
// file is readable by its owner only (0600).
int copy_file(int from_dir, const char* from_name, int to_dir, const char* to_name) {
    kp::UniqueFd in(::openat(from_dir, from_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in.valid()) return errno;
    kp::UniqueFd out(
        ::openat(to_dir, to_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) return errno;
    std::vector<char> buffer(kCopyBuffer);
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        // A read interrupted by a signal is retried; any other error ends the copy with its errno.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) break;
        // When errno was left at 0, EIO is returned, so a failed write is never reported as 0.
        if (!kp::write_all(out.get(), std::string_view(buffer.data(), static_cast<size_t>(n))))
            return errno != 0 ? errno : EIO;
    }
    // The data is flushed to storage before success is reported, so the rename that follows puts a
    // complete file in place.
    return ::fsync(out.get()) == 0 ? 0 : errno;
}

// The entry names of the folder open at `dir`, without "." and ".."; the errno when it cannot
// be listed.
int list_folder(int dir, std::vector<std::string>& names) {
    // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
    // used and the caller's dir stays open. The duplicate is closed by hand only when fdopendir
    // fails.
    const int listing = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (listing < 0) return errno;
    DIR* stream = ::fdopendir(listing);
    if (stream == nullptr) {
        const int error = errno;
        ::close(listing);
        return error;
    }
    // Names arrive in readdir order, unsorted.
    while (const dirent* e = ::readdir(stream)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(stream);
    return 0;
}

// Compares whole names only, ignoring ASCII case. With skip "ab", the entry "AB" is skipped but
// "abc" is not. An empty skip skips nothing.
bool skipped(const std::string& name, std::string_view skip) {
    return !skip.empty() && name.size() == skip.size() &&
           ::strncasecmp(name.c_str(), skip.data(), skip.size()) == 0;
}

// depth counts levels below the top folder: with kMaxDepth 32, a folder reached at depth 33
// returns ELOOP. The first error ends the whole copy.
int copy_below(int from_dir, int to_dir, int depth, std::string_view skip) {
    if (depth > kMaxDepth) return ELOOP;
    std::vector<std::string> names;
    if (const int error = list_folder(from_dir, names); error != 0) return error;
    for (const std::string& name : names) {
        // A run asked to stop copies no further entry; the partial copy is removed.
        if (kp::stop_requested()) return EINTR;
        // skip applies only at the top level. The recursive call passes an empty skip, so a nested
        // entry with the same name is copied.
        if (skipped(name, skip)) continue;
        struct stat st {};
        // AT_SYMLINK_NOFOLLOW makes a link describe itself, so it matches neither branch below and
        // is left out.
        if (::fstatat(from_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
        int error = 0;
        if (S_ISDIR(st.st_mode)) {
            // The target folder is created with 0700 before both sides are reopened by name with
            // the no-follow folder flags.
            if (::mkdirat(to_dir, name.c_str(), 0700) != 0) return errno;
            kp::UniqueFd from = open_folder_at(from_dir, name);
            kp::UniqueFd to = open_folder_at(to_dir, name);
            if (!from.valid() || !to.valid()) return errno;
            error = copy_below(from.get(), to.get(), depth + 1, {});
        } else if (S_ISREG(st.st_mode)) {
            error = copy_file(from_dir, name.c_str(), to_dir, name.c_str());
        }
        // Anything else (links, devices) is no part of the folder's content and is left out.
        if (error != 0) return error;
    }
    return 0;
}

// Puts the whole copy at `staging` in place as `final_path`. Where that folder already holds an
// entry copied on its own, the copy's entries (which leave that one out) are moved into it.
int put_in_place(const std::string& staging, const std::string& final_path) {
    // A plain rename succeeds when final_path is missing or is an empty folder. Only a non-empty
    // final folder (ENOTEMPTY or EEXIST) leads to moving the entries one by one.
    if (::rename(staging.c_str(), final_path.c_str()) == 0) return 0;
    if (errno != ENOTEMPTY && errno != EEXIST) return errno;
    kp::UniqueFd from = open_folder(staging);
    kp::UniqueFd to = open_folder(final_path);
    if (!from.valid() || !to.valid()) return errno;
    std::vector<std::string> names;
    if (const int error = list_folder(from.get(), names); error != 0) return error;
    for (const std::string& name : names) {
        // Entries moved before a failure stay in the final folder; the caller removes the rest
        // together with the staging folder.
        if (::renameat(from.get(), name.c_str(), to.get(), name.c_str()) != 0) return errno;
    }
    // rmdir succeeds only once every entry has been moved out.
    return ::rmdir(staging.c_str()) == 0 ? 0 : errno;
}

}  // namespace

// fd is closed first, so it stays closed on every return except a successful open.
int OpenFileIn(const std::string& source, std::string_view file, kp::UniqueFd& fd) {
    fd.reset();
    kp::UniqueFd from = open_folder(source);
    if (!from.valid()) return errno;
    const std::string file_name(file);
    kp::UniqueFd in(
        ::openat(from.get(), file_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // A missing name, or a link in its place (ELOOP from O_NOFOLLOW), counts as no file: 0 with fd
    // closed.
    if (!in.valid()) return errno == ENOENT || errno == ELOOP ? 0 : errno;
    struct stat st {};
    // fstat checks the descriptor that was actually opened, not a name that could change between a
    // check and the open.
    if (::fstat(in.get(), &st) != 0) return errno;
    // As in the folder's copy, only a regular file is content.
    if (S_ISREG(st.st_mode)) fd = std::move(in);
    return 0;
}

int CopyFileInto(const std::string& source, const std::string& target, std::string_view name,
                 std::string_view file) {
    kp::UniqueFd from = open_folder(source);
    if (!from.valid()) return errno;
    const std::string file_name(file);
    struct stat st {};
    // A missing file counts as nothing to copy and returns 0.
    if (::fstatat(from.get(), file_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : errno;
    // As in the folder's copy, only a regular file is content.
    if (!S_ISREG(st.st_mode)) return 0;
    const std::string folder = target + "/" + std::string(name);
    // made records whether this call created the folder, so a failure removes only a folder it
    // made; an existing folder is kept.
    const bool made = ::mkdir(folder.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) return errno;
    kp::UniqueFd to = open_folder(folder);
    int error = to.valid() ? 0 : errno;
    // The staging file sits next to the final name, so the closing renameat stays inside one
    // folder.
    const std::string staging = "." + file_name + ".partial";
    if (error == 0) {
        ::unlinkat(to.get(), staging.c_str(), 0);
        error = copy_file(from.get(), file_name.c_str(), to.get(), staging.c_str());
        if (error == 0 &&
            ::renameat(to.get(), staging.c_str(), to.get(), file_name.c_str()) != 0)
            error = errno;
        if (error != 0) ::unlinkat(to.get(), staging.c_str(), 0);
    }
    if (error != 0 && made) ::rmdir(folder.c_str());
    return error;
}

int CopyFolderInto(const std::string& source, const std::string& target, std::string_view name,
                   std::string_view skip) {
    // For example, target "/t" and name "PM" give staging "/t/.PM.partial" and final "/t/PM".
    const std::string staging = target + "/." + std::string(name) + ".partial";
    const std::string final_path = target + "/" + std::string(name);
    // A leftover staging tree is removed so that the mkdir below creates it fresh.
    kp::remove_tree(staging);
    kp::UniqueFd from = open_folder(source);
    if (!from.valid()) return errno;
    if (::mkdir(staging.c_str(), 0700) != 0) return errno;
    kp::UniqueFd to = open_folder(staging);
    int error = to.valid() ? copy_below(from.get(), to.get(), 0, skip) : errno;
    // The staging descriptor is closed before the staging folder is renamed or removed.
    to.reset();
    if (error == 0) error = put_in_place(staging, final_path);
    if (error != 0) kp::remove_tree(staging);
    return error;
}
