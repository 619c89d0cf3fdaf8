#include "platform.h"

#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include "fake_platform.h"

namespace {

TEST(Platform, FakeRoutesFixedPathsUnderItsRoot) {
    kp::test::FakePlatform fake("/tmp/root", "/opt/pkg/Pkg.BIN");
    EXPECT_EQ(kp::system_path("/var/log/vesk/"), "/tmp/root/var/log/vesk/");
    EXPECT_EQ(kp::executable_path(), "/opt/pkg/Pkg.BIN");
    fake.on_run([](const std::vector<std::string>&) { return 7; });
    EXPECT_EQ(kp::run_program({"chmod", "-R", "+x", "."}), 7);
    ASSERT_EQ(fake.commands().size(), 1u);
    EXPECT_EQ(fake.commands()[0][0], "chmod");
}

TEST(Platform, UnfakedCallsFailTheTestAndNeverReachTheMachine) {
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(kp::system_path("/var/log/x"), "/dev/null/var/log/x"),
                            "system path /var/log/x");
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(kp::executable_path(), std::nullopt),
                            "running executable");
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(kp::run_program({"sudo", "shutdown"}), -1),
                            "command sudo shutdown");
}

TEST(Platform, NothingInstalledFailsSafely) {
    kp::install_platform({});
    EXPECT_EQ(kp::system_path("/var/log/x"), "/dev/null/var/log/x");
    EXPECT_EQ(kp::executable_path(), std::nullopt);
    EXPECT_EQ(kp::run_program({"true"}), -1);
}

}  // namespace
