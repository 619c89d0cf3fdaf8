/*
 * Makes a unique folder with mkdtemp and removes it recursively on destruction; ScopedChdir
 * records the working folder when built and goes back to it when destroyed.
 */
#include "temp_dir.h"

#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>
#include <vector>

namespace kp::test {

TempDir::TempDir() {
    std::string base = std::filesystem::temp_directory_path().string() + "/kp_test_XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so it needs a writable NUL-terminated buffer.
    std::vector<char> buf(base.begin(), base.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    // Every filesystem call below takes this error code, so the destructor never throws; the walk
    // stops at its first error.
    std::error_code ec;
    // Restore permissions a test may have taken away, so the removal does not stop halfway.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Only real folders get owner rights back; a link to a folder is passed over, so nothing
        // outside the tree is changed.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

// previous_ is taken before the change, so a failed change leaves nothing to undo.
ScopedChdir::ScopedChdir(const std::filesystem::path& dir) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
}

ScopedChdir::~ScopedChdir() {
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
}

}  // namespace kp::test
