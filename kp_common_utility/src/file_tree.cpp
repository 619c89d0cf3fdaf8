#include "file_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "fd_io.h"

namespace kp {
namespace {

std::error_code last_error() {
    return {errno, std::generic_category()};
}

// ---- mount ids -------------------------------------------------------------------------------
// A folder that is the root of a mount (a file system a plug-in mounted and left behind, or a
// host folder bound in) holds files that are not the tree's own: it is neither emptied nor
// removed. It is told by its mount id, which differs from its parent's also for a bind mount of
// a folder on the same file system, where device numbers agree. The id is read on the opened
// descriptor, so the folder checked is the folder entered.

std::optional<uint64_t> mount_id_by_statx(int fd) {
    struct statx stx {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx) != 0)
        return std::nullopt;
    if ((stx.stx_mask & STATX_MNT_ID) == 0) return std::nullopt;  // before Linux 5.8
    return stx.stx_mnt_id;
}

// File handles carry the mount id since Linux 2.6.39, on file systems that export handles.
std::optional<uint64_t> mount_id_by_handle(int fd) {
    alignas(file_handle) std::array<unsigned char, sizeof(file_handle) + MAX_HANDLE_SZ> storage{};
    auto* handle = new (storage.data()) file_handle{};
    handle->handle_bytes = MAX_HANDLE_SZ;
    int mount_id = 0;
    if (::name_to_handle_at(fd, "", handle, &mount_id, AT_EMPTY_PATH) != 0)
        return std::nullopt;
    return static_cast<uint64_t>(mount_id);
}

// The "mnt_id:" line of the descriptor's fdinfo (Linux 3.15 on), for any file system.
std::optional<uint64_t> mount_id_by_fdinfo(int fd) {
    UniqueFd info = open_for_reading("/proc/self/fdinfo/" + std::to_string(fd));
    if (!info.valid()) return std::nullopt;
    std::string text;
    if (read_chunks(info.get(), [&text](std::string_view piece) {
            text.append(piece);
            return text.size() < 4096;
        }) != 0)
        return std::nullopt;
    constexpr std::string_view kKey = "\nmnt_id:";
    text.insert(0, "\n");
    const size_t at = text.find(kKey);
    if (at == std::string::npos) return std::nullopt;
    const size_t digits = text.find_first_not_of(" \t", at + kKey.size());
    if (digits == std::string::npos) return std::nullopt;
    uint64_t id = 0;
    const auto [end, error] = std::from_chars(text.data() + digits, text.data() + text.size(), id);
    if (error != std::errc{} || end == text.data() + digits) return std::nullopt;
    return id;
}

std::optional<uint64_t> mount_id(int fd) {
    if (std::optional<uint64_t> id = mount_id_by_statx(fd)) return id;
    if (std::optional<uint64_t> id = mount_id_by_handle(fd)) return id;
    return mount_id_by_fdinfo(fd);
}

// EBUSY when `child` (a folder opened below `parent_mount`) is a mount root, or when that cannot
// be told: entering it could empty someone else's files.
std::error_code refuse_mount_root(int child, std::optional<uint64_t> parent_mount) {
    const std::optional<uint64_t> own = mount_id(child);
    if (!own || !parent_mount || *own != *parent_mount) return {EBUSY, std::generic_category()};
    return {};
}

// ---- removal ---------------------------------------------------------------------------------
// One folder of the descent: only the deepest is open. The way back up goes through "..", which
// must still be the folder the descent came from.

struct Level {
    std::string name;  // in its parent; empty for the top
    dev_t dev = 0;
    ino_t ino = 0;
    std::optional<uint64_t> mount;
    std::vector<std::string> names;  // its entries not yet removed
    size_t next = 0;
};

std::error_code list_names(int dir, std::vector<std::string>& names) {
    const int listing = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (listing < 0) return last_error();
    DIR* stream = ::fdopendir(listing);  // owns `listing` from here on
    if (stream == nullptr) {
        std::error_code error = last_error();
        ::close(listing);
        return error;
    }
    ::rewinddir(stream);
    errno = 0;
    while (const dirent* e = ::readdir(stream)) {
        std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    std::error_code error = errno != 0 ? last_error() : std::error_code{};
    ::closedir(stream);
    return error;
}

// The level of the folder open on `dir`, named `name` in its parent.
std::error_code enter(int dir, std::string name, std::vector<Level>& levels) {
    struct stat own {};
    if (::fstat(dir, &own) != 0) return last_error();
    Level level{std::move(name), own.st_dev, own.st_ino, mount_id(dir), {}, 0};
    if (std::error_code error = list_names(dir, level.names)) return error;
    levels.push_back(std::move(level));
    return {};
}

class TreeRemoval {
public:
    explicit TreeRemoval(UniqueFd top) : current_(std::move(top)) {}

    // Removes everything below the top folder; the first error met, after trying the rest.
    std::error_code run() {
        if (std::error_code error = enter(current_.get(), std::string(), levels_)) return error;
        while (!levels_.empty()) {
            Level& level = levels_.back();
            if (level.next < level.names.size()) {
                const std::string name = level.names[level.next++];  // `level` may move
                remove_entry(name);
            } else if (levels_.size() == 1) {
                break;
            } else if (std::error_code error = leave()) {
                keep(error);
                break;  // the way back is gone: nothing above may be touched through it
            }
        }
        return first_;
    }

private:
    void keep(std::error_code error) {
        if (error && !first_) first_ = error;
    }

    void remove_entry(const std::string& name) {
        struct stat st {};
        if (::fstatat(current_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            keep(last_error());
        } else if (!S_ISDIR(st.st_mode)) {
            if (::unlinkat(current_.get(), name.c_str(), 0) != 0) keep(last_error());
        } else {
            descend(name);
        }
    }

    void descend(const std::string& name) {
        UniqueFd child(
            ::openat(current_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child.valid()) return keep(last_error());
        if (std::error_code error = refuse_mount_root(child.get(), levels_.back().mount))
            return keep(error);
        if (std::error_code error = enter(child.get(), name, levels_)) return keep(error);
        current_ = std::move(child);
    }

    // Back to the parent through "..", then the emptied folder goes.
    std::error_code leave() {
        const std::string name = std::move(levels_.back().name);
        levels_.pop_back();
        const Level& parent = levels_.back();
        UniqueFd up(::openat(current_.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!up.valid()) return last_error();
        struct stat st {};
        if (::fstat(up.get(), &st) != 0) return last_error();
        if (st.st_dev != parent.dev || st.st_ino != parent.ino) return {ESTALE, std::generic_category()};
        current_ = std::move(up);
        if (::unlinkat(current_.get(), name.c_str(), AT_REMOVEDIR) != 0) keep(last_error());
        return {};
    }

    UniqueFd current_;
    std::vector<Level> levels_;
    std::error_code first_;
};

// `path` without trailing slashes, split into the folder that holds it and its own name.
std::optional<std::pair<std::string, std::string>> split_path(std::string_view path) {
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    const size_t slash = path.rfind('/');
    std::string parent = slash == std::string_view::npos ? "."
                         : slash == 0                    ? "/"
                                                         : std::string(path.substr(0, slash));
    std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return std::make_pair(std::move(parent), std::move(name));
}

}  // namespace

std::error_code remove_tree(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return last_error();
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(path.c_str()) != 0) return last_error();
        return {};
    }
    const auto parts = split_path(path);
    if (!parts) return {EINVAL, std::generic_category()};
    const auto& [parent_path, name] = *parts;
    UniqueFd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid()) return last_error();
    UniqueFd top(
        ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top.valid()) return last_error();
    if (std::error_code error = refuse_mount_root(top.get(), mount_id(parent.get()))) return error;
    if (std::error_code error = TreeRemoval(std::move(top)).run()) return error;
    if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0) return last_error();
    return {};
}

std::error_code empty_tree(const std::string& path) {
    UniqueFd top(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top.valid()) return last_error();
    return TreeRemoval(std::move(top)).run();
}

}  // namespace kp
