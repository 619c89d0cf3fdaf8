// A package under a temporary system root, recorded as the running executable, with a started
// test logger, a controller-less machine and a known file-creation mask.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fake_controller.h"
#include "fake_platform.h"
#include "file_manager.h"
#include "files.h"
#include "package_builder.h"
#include "temp_dir.h"
#include "test_logger.h"
#include "umask_guard.h"
#include "zip_writer.h"

namespace kp::test {

inline constexpr mode_t kTestUmask = 022;

class ArchiveTest : public testing::Test {
public:
    ArchiveTest() : platform(root.str(), package_path()) {
        controller.no_controller();
        std::filesystem::create_directory(root / "tmp");
    }
    ~ArchiveTest() override { forget_executable(); }

    std::string package_path() const { return root / "Pkg_A00.BIN"; }

    // Writes the package and records it as the running executable.
    void record(const PackageBuilder& package) {
        package.write(package_path());
        record_executable();
    }
    void record(const zip::ZipWriter& archive, zip::ArchiveOptions options = {}) {
        archive.write(package_path(), options);
        record_executable();
    }
    static void forget_executable() {
        FileManagerLock record = FILE_MANAGER.lock();
        record->exe_path.clear();
        record->exe_file.reset();
    }

    // Names below `dir`, relative, sorted; folders end with '/'. Links are not followed.
    static std::vector<std::string> tree(const std::string& dir) {
        std::vector<std::string> names;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            std::string name = std::filesystem::relative(it->path(), dir).string();
            if (it->is_directory(ec) && !it->is_symlink(ec)) name += "/";
            names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    static mode_t mode_of(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_mode;
    }

    bool debug_has(const std::string& line) const {
        const std::vector<std::string> entries = logger.debug_entries();
        return std::find(entries.begin(), entries.end(), line) != entries.end();
    }

    TempDir root;
    FakePlatform platform;
    FakeController controller;
    ScopedTestLogger logger;
    ScopedUmask umask{kTestUmask};
};

}  // namespace kp::test
