// Scratch folders for the plug-in tests: a work folder to run commands in and, outside it, a
// place for the fake plug-in's record.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "fake_plugin.h"
#include "files.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace kp::test {

struct ScratchFolders {
    TempDir work;
    TempDir outside;

    std::string folder() const { return std::filesystem::canonical(work.path()).string(); }
    std::string record_path() const { return outside / "record.txt"; }
    FakePluginRecord record() const { return read_fake_plugin_record(record_path()); }

    // An executable file in the work folder.
    void script(const std::string& name, std::string_view body, mode_t mode = 0755) const {
        const std::string path = work / name;
        write_file(path, body);
        ::chmod(path.c_str(), mode);
    }
};

}  // namespace kp::test
