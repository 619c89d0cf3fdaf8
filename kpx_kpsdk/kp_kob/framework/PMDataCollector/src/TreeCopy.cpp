#include "TreeCopy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fd_io.h"
#include "file_tree.h"

namespace {

// Folders on the disk nest no deeper than this; deeper ones are refused.
constexpr int kMaxDepth = 32;
constexpr size_t kCopyBuffer = 64 * 1024;

int copy_file(int from_dir, int to_dir, const char* name) {
    kp::UniqueFd in(::openat(from_dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in.valid()) return errno;
    kp::UniqueFd out(
        ::openat(to_dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) return errno;
    std::vector<char> buffer(kCopyBuffer);
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) break;
        if (!kp::write_all(out.get(), std::string_view(buffer.data(), static_cast<size_t>(n))))
            return errno != 0 ? errno : EIO;
    }
    return ::fsync(out.get()) == 0 ? 0 : errno;
}

int copy_below(int from_dir, int to_dir, int depth) {
    if (depth > kMaxDepth) return ELOOP;
    const int listing = ::fcntl(from_dir, F_DUPFD_CLOEXEC, 0);
    if (listing < 0) return errno;
    DIR* stream = ::fdopendir(listing);
    if (stream == nullptr) {
        const int error = errno;
        ::close(listing);
        return error;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(stream)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(stream);
    for (const std::string& name : names) {
        struct stat st {};
        if (::fstatat(from_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
        int error = 0;
        if (S_ISDIR(st.st_mode)) {
            if (::mkdirat(to_dir, name.c_str(), 0700) != 0) return errno;
            kp::UniqueFd from(
                ::openat(from_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            kp::UniqueFd to(
                ::openat(to_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!from.valid() || !to.valid()) return errno;
            error = copy_below(from.get(), to.get(), depth + 1);
        } else if (S_ISREG(st.st_mode)) {
            error = copy_file(from_dir, to_dir, name.c_str());
        }
        // Anything else (links, devices) is no part of the folder's content and is left out.
        if (error != 0) return error;
    }
    return 0;
}

}  // namespace

int CopyFolderInto(const std::string& source, const std::string& target, std::string_view name) {
    const std::string staging = target + "/." + std::string(name) + ".partial";
    const std::string final_path = target + "/" + std::string(name);
    kp::remove_tree(staging);
    kp::UniqueFd from(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!from.valid()) return errno;
    if (::mkdir(staging.c_str(), 0700) != 0) return errno;
    kp::UniqueFd to(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    int error = to.valid() ? copy_below(from.get(), to.get(), 0) : errno;
    if (error == 0 && ::rename(staging.c_str(), final_path.c_str()) != 0) error = errno;
    if (error != 0) kp::remove_tree(staging);
    return error;
}
