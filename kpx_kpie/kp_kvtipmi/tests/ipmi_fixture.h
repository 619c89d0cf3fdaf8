// The IPMI library's tests: a temporary current folder, the machine faked with the simulated BMC
// behind the device, the three kernel modules loaded, and the library's process-wide state
// (handler, settings file, logger) back to its first state around each test.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "IPMIRequestRecord.h"
#include "KVTIPMIConfig_testing.h"
#include "KVTIPMIInterfaceImpl.h"
#include "KVTLog_testing.h"
#include "fake_platform.h"
#include "files.h"
#include "temp_dir.h"

namespace ipmi_test {

using Bytes = std::vector<uint8_t>;
using kp::test::SimBmc;
using std::chrono::milliseconds;

inline std::string lsmod(const std::string& module) {
    return "lsmod  | grep " + module + " > /dev/null 2>&1 ";
}
inline std::string modprobe(const std::string& module) {
    return "modprobe " + module + " > /dev/null 2>&1 ";
}
inline std::string rmmod(const std::string& module) {
    return "rmmod " + module + " > /dev/null 2>&1 ";
}

// Answers exactly the lines given; any other line fails the test.
inline std::function<int(const std::string&)> strict_shell(std::map<std::string, int> answers) {
    return [answers = std::move(answers)](const std::string& line) {
        auto it = answers.find(line);
        if (it == answers.end()) {
            ADD_FAILURE() << "unexpected shell line: \"" << line << "\"";
            return -1;
        }
        return it->second;
    };
}

inline std::map<std::string, int> modules_loaded() {
    return {{lsmod("ipmi_msghandler"), 0}, {lsmod("ipmi_devintf"), 0}, {lsmod("ipmi_si"), 0}};
}

// A cleared record holding `bytes`, expecting `expected` response bytes.
inline IPMIRequestRecord make_record(const Bytes& bytes, uint32_t expected = 32) {
    IPMIRequestRecord r{};
    r.requestLength = static_cast<uint32_t>(bytes.size());
    r.responseLength = expected;
    std::memcpy(r.request, bytes.data(), bytes.size());
    return r;
}

// Response bytes 0 to n - 1.
inline Bytes head(const IPMIRequestRecord& r, size_t n) { return Bytes(r.response, r.response + n); }

inline void write_config(const std::string& body) {
    kp::test::write_file("KVTIPMIConfig.xml", body);
}

// A settings file holding the given settings children.
inline std::string config_with(const std::string& settings) {
    return "<Config><Device name=\"Default\"><Settings name=\"Default\">" + settings +
           "</Settings></Device></Config>";
}

class IpmiTest : public ::testing::Test {
protected:
    IpmiTest() {
        ResetKVTIPMIConfigForTesting();
        ResetLevelledLoggerForTesting();
        fake_.on_shell(strict_shell(modules_loaded()));
    }
    ~IpmiTest() override {
        KVTIPMISessionHandler::DestroyInstance();
        ResetLevelledLoggerForTesting();
        ResetKVTIPMIConfigForTesting();
    }

    // The settings a new session's requests run with: a record sent without settings of its
    // own comes back pointing at them.
    IPMISessionSettings settings_in_use() {
        KVTIPMIInterfaceImpl facade;
        IPMIRequestRecord record = make_record({0x06, 0x02});
        EXPECT_EQ(facade.Initialize(nullptr), 0u);
        EXPECT_EQ(facade.IPMIRequest(&record), 0u);
        if (record.settings == nullptr) {
            ADD_FAILURE() << "the record came back without settings";
            return IPMISessionSettings{0, 0, 0, 0, 0, 0};
        }
        return *record.settings;
    }

    kp::test::TempDir dir_;
    kp::test::ScopedChdir cwd_{dir_.path()};
    kp::test::FakePlatform fake_{dir_.str()};
    SimBmc& bmc_ = fake_.bmc();
};

}  // namespace ipmi_test
