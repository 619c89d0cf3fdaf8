// Common ground of the brand and binding tests: one temporary folder that is the fake machine's
// root, the current folder and the package logger's work folder; the simulated BMC behind the
// IPMI device with the kernel modules loaded; an SMBIOS table in the same root; and every
// process-wide value these tests touch (IPMI instances, lockdown pair, Redfish permission flags,
// brand record, kept rule message, shared debug log) fresh around each test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ActivationRule.h"
#include "ActivationRule_testing.h"
#include "DebugLog_testing.h"
#include "GetIPMIBrandDetails.h"
#include "GetIPMIBrandDetails_testing.h"
#include "RedfishPMDetails_testing.h"
#include "controller_bindings.h"
#include "fake_platform.h"
#include "logger.h"
#include "smbios_builder.h"
#include "stop_latch.h"
#include "temp_dir.h"
#include "test_logger.h"

namespace brand_test {

using kp::test::SimBmc;
using Bytes = SimBmc::Bytes;
using Reply = SimBmc::Reply;

inline const Bytes kPmStatus = {0x30, 0xA9, 0x12, 0x00, 0x00, 0x00};
inline const Bytes kLockdown = {0x30, 0xD0, 0x01, 0x29, 0x08, 0x00, 0x00, 0x00};
inline const Bytes kProductName = {0x30, 0xA9, 0x14, 0x00, 0x00, 0x00};
inline const Bytes kDefaultProductName = {0x30, 0xA9, 0x13, 0x00, 0x00, 0x00};
inline const Bytes kSystemId = {0x06, 0x59, 0x00, 0xC9, 0x00, 0x00};
inline const Bytes kGeneration = {0x30, 0xBD};
inline const Bytes kColdReset = {0x06, 0x02};

inline void reset_process_state() {
    kp::clear_stop_for_tests();
    ResetRedfishPMDetailsForTesting();
    ResetIPMIBrandDetailsForTesting();
    ResetDebugLogForTesting();
    SetActivationRuleMessageForTesting(nullptr);
    *kp::SE_BRAND_INFO.lock() = {};
}

class BrandTest : public ::testing::Test {
protected:
    BrandTest() {
        reset_process_state();
        fake_.on_shell([](const std::string& line) {
            EXPECT_EQ(line.rfind("lsmod ", 0), 0u) << line;
            return 0;
        });
        kp::set_temp_dir(dir_.str());
    }
    ~BrandTest() override { reset_process_state(); }

    // The server's SMBIOS system manufacturer.
    void smbios_maker(const std::string& maker) {
        namespace smbios = kp::test::smbios;
        smbios::Table table;
        table.add(smbios::system_information(maker, "R760", "SVC7"));
        smbios::write_sysfs(dir_.str(), table);
    }

    void no_device() {
        for (const char* node : {"/dev/ipmi0", "/dev/ipmi/0", "/dev/ipmidev/0"}) bmc_.fail_open(node);
    }

    std::vector<std::string> entries() const { return logger_.debug_entries(); }

    kp::test::TempDir dir_;
    kp::test::ScopedChdir cwd_{dir_.path()};
    kp::test::FakePlatform fake_{dir_.str()};
    SimBmc& bmc_ = fake_.bmc();
    kp::test::ScopedTestLogger logger_;
};

}  // namespace brand_test
