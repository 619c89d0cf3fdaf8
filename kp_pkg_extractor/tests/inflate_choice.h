// Runs a test executable on zlib alone, as on a server without ISA-L, when its ctest registration
// sets KP_TEST_INFLATE=zlib; unset, on the package's own choice (ISA-L where it loads). The
// package itself reads no such setting.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "isal_library.h"

namespace kp::test {

class InflateChoice : public testing::Environment {
public:
    void SetUp() override {
        const char* choice = std::getenv("KP_TEST_INFLATE");
        const std::string wanted = choice != nullptr ? choice : "";
        ASSERT_TRUE(wanted.empty() || wanted == "zlib") << "KP_TEST_INFLATE=" << wanted;
        ::kp::zip::use_zlib_only_for_testing(wanted == "zlib");
    }
    void TearDown() override { ::kp::zip::use_zlib_only_for_testing(false); }
};

// Included by one source file of each executable that runs the extraction tests.
inline testing::Environment* const kInflateChoice =
    testing::AddGlobalTestEnvironment(new InflateChoice);

}  // namespace kp::test
