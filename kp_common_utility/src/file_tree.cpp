#include "file_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

#include "fd_io.h"

namespace kp {
namespace {

// A folder that is the root of a mount (a file system a plug-in mounted and left behind) holds
// files that are not the tree's own: it is neither emptied nor removed. Where the kernel does not
// say, a device other than the parent's marks one.
std::error_code refuse_mount_root(int dir, const char* name, std::optional<dev_t> parent) {
    struct statx stx {};
    if (::statx(dir, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_INO, &stx) != 0)
        return {errno, std::generic_category()};
    bool mount_root = false;
    if ((stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
        mount_root = (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    else if (parent)
        mount_root = makedev(stx.stx_dev_major, stx.stx_dev_minor) != *parent;
    if (mount_root) return {EBUSY, std::generic_category()};
    return {};
}

std::error_code remove_below(int dir);

// Empties and removes the folder `name` of the open folder `dir`, whose device is `parent`.
std::error_code remove_folder(int dir, const std::string& name, dev_t parent) {
    if (std::error_code error = refuse_mount_root(dir, name.c_str(), parent)) return error;
    UniqueFd child(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child.valid()) return {errno, std::generic_category()};
    if (std::error_code error = remove_below(child.get())) return error;
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return {errno, std::generic_category()};
    return {};
}

// Removes what is below the open folder `dir`; links are removed, never followed.
std::error_code remove_below(int dir) {
    struct stat own {};
    if (::fstat(dir, &own) != 0) return {errno, std::generic_category()};
    const int listing = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (listing < 0) return {errno, std::generic_category()};
    DIR* stream = ::fdopendir(listing);  // owns `listing` from here on
    if (stream == nullptr) {
        std::error_code error(errno, std::generic_category());
        ::close(listing);
        return error;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(stream)) {
        std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(stream);
    std::error_code first;
    for (const std::string& name : names) {
        std::error_code error;
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            error = {errno, std::generic_category()};
        } else if (S_ISDIR(st.st_mode)) {
            error = remove_folder(dir, name, own.st_dev);
        } else if (::unlinkat(dir, name.c_str(), 0) != 0) {
            error = {errno, std::generic_category()};
        }
        if (error && !first) first = error;
    }
    return first;
}

}  // namespace

std::error_code remove_tree(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {errno, std::generic_category()};
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(path.c_str()) != 0) return {errno, std::generic_category()};
        return {};
    }
    if (std::error_code error = refuse_mount_root(AT_FDCWD, path.c_str(), std::nullopt))
        return error;
    UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return {errno, std::generic_category()};
    if (std::error_code error = remove_below(dir.get())) return error;
    if (::rmdir(path.c_str()) != 0) return {errno, std::generic_category()};
    return {};
}

}  // namespace kp
