// Common ground of the SMBIOS tests: a fresh fake root for the system paths, a fresh current
// folder, the shared debug log back in its first state, and builder fixtures.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "DebugLog_testing.h"
#include "debug_log_lines.h"
#include "fake_platform.h"
#include "files.h"
#include "smbios_builder.h"
#include "temp_dir.h"

namespace kp::test {

class SmbiosTest : public ::testing::Test {
protected:
    SmbiosTest() : platform_(root_.str()), cwd_(work_.path()) { ResetDebugLogForTesting(); }
    ~SmbiosTest() override { ResetDebugLogForTesting(); }

    const std::string& root() const { return root_str_; }
    std::string work(const std::string& name) const { return work_ / name; }
    // Puts the marker in the current folder, so the reader opens "baseutils.log".
    void with_marker() const { write_file(work("kobdebuglog"), ""); }
    std::vector<std::string> log_messages() const {
        return debug_log_messages(work("baseutils.log"));
    }
    bool logged(const std::string& message) const {
        auto m = log_messages();
        return std::find(m.begin(), m.end(), message) != m.end();
    }

    TempDir root_;
    TempDir work_;
    std::string root_str_ = root_.str();
    FakePlatform platform_;
    ScopedChdir cwd_;
};

}  // namespace kp::test
