// Test main of every unit test: the machine is out of reach unless a test fakes it.
#include <gtest/gtest.h>

#include "fake_platform.h"

namespace {

class ForbiddingPlatform : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        kp::install_platform(kp::test::forbidding_platform());
    }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    kp::install_platform(kp::test::forbidding_platform());
    ::testing::UnitTest::GetInstance()->listeners().Append(new ForbiddingPlatform);
    return RUN_ALL_TESTS();
}
