#include "file_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "fd_io.h"

namespace kp {
namespace {

// Removes what is below the open folder `dir`; links are removed, never followed.
std::error_code remove_below(int dir) {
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
            UniqueFd child(
                ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child.valid())
                error = {errno, std::generic_category()};
            else
                error = remove_below(child.get());
            if (!error && ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0)
                error = {errno, std::generic_category()};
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
    UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return {errno, std::generic_category()};
    if (std::error_code error = remove_below(dir.get())) return error;
    if (::rmdir(path.c_str()) != 0) return {errno, std::generic_category()};
    return {};
}

}  // namespace kp
