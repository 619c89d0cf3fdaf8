// The USB-link tests: the Redfish fixture plus the simulated BMC behind the IPMI device (the
// kernel modules loaded), the simulated host network, the IPMI library's process-wide state
// reset around each test and, unless the test leaves that to the code under test, the shared
// debug log open as "debug_status.log".
#pragma once

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "DebugLog.h"
#include "KPXUsbnicIPMIHelper.h"
#include "KVTIPMIConfig_testing.h"
#include "KVTIPMIInterfaceImpl.h"
#include "KVTLog_testing.h"
#include "redfish_fixture.h"

namespace redfish_test {

using Bytes = std::vector<uint8_t>;
using kp::test::FakeHostNetwork;
using kp::test::SimBmc;

// Bytes in the simulated BMC's address field: an IPv6 address.
inline std::array<uint8_t, 16> ipv6_bytes(const std::string& text) {
    std::array<uint8_t, 16> a{};
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), a.data()), 1) << text;
    return a;
}

class UsbLinkTest : public RedfishTest {
protected:
    explicit UsbLinkTest(bool open_debug_log = true) {
        ResetKVTIPMIConfigForTesting();
        ResetLevelledLoggerForTesting();
        // The IPMI driver's modules are there.
        platform_.on_shell([](const std::string& line) {
            if (line.rfind("lsmod ", 0) == 0) return 0;
            ADD_FAILURE() << "unexpected shell line: " << line;
            return -1;
        });
        if (open_debug_log) DebugLog::Instance().Open("debug_status.log");
    }
    ~UsbLinkTest() override {
        KPXUsbnicIPMIHelper::DestroyInstance();
        KVTIPMISessionHandler::DestroyInstance();
        ResetLevelledLoggerForTesting();
        ResetKVTIPMIConfigForTesting();
    }

    KPXUsbnicIPMIHelper& Channel() {
        EXPECT_TRUE(KPXUsbnicIPMIHelper::CreateInstance());
        return *KPXUsbnicIPMIHelper::GetInstance();
    }

    // The requests sent since the last call of this function.
    std::vector<Bytes> NewRequests() {
        std::vector<Bytes> all = bmc_.requests();
        std::vector<Bytes> fresh(all.begin() + static_cast<long>(std::min(seen_, all.size())),
                                 all.end());
        seen_ = all.size();
        return fresh;
    }

    // How many requests began with `prefix`.
    size_t CountRequests(const Bytes& prefix) const {
        size_t n = 0;
        for (const auto& r : bmc_.requests()) {
            if (r.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), r.begin())) ++n;
        }
        return n;
    }

    // Whether any request since the last NewRequests set something on the USB NIC.
    bool NewSetRequests() {
        for (const auto& r : NewRequests()) {
            if (r.size() >= 3 && r[0] == 0x30 && r[1] == 0xCF && r[2] == 0x00) return true;
        }
        return false;
    }

    // The BMC reports the service's loopback address and port as its own on the link (a Trovik
    // of the 16th generation), and the library trusts the service's CA.
    void ServeFrom(const kp::test::SimRedfish& sim) {
        bmc_.update([&sim](SimBmc::State& s) {
            s.kind = SimBmc::Kind::Trovik;
            s.generation = 0x50;
            s.usb.address_text = "127.0.0.1";
            s.usb.https_port = static_cast<uint16_t>(sim.port());
        });
        RedfishTlsSettings tls;
        tls.ca_file = sim.ca_file();
        EXPECT_EQ(API_KPX_REDFISH::SetTlsSettings(tls), 0);
    }

    size_t CountSleeps(std::chrono::seconds length) const {
        auto all = platform_.sleeps();
        return static_cast<size_t>(std::count(all.begin(), all.end(), length));
    }

    SimBmc& bmc_ = platform_.bmc();
    FakeHostNetwork& net_ = platform_.host_network();
    size_t seen_ = 0;
};

// Request prefixes of the USB link.
inline const Bytes kNicStatus = {0x30, 0xCF, 0x01, 0x00};
inline const Bytes kNicStatus17G = {0x30, 0xCF, 0x01, 0x02};
inline const Bytes kSetPtMode = {0x30, 0xCF, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x2A};
inline const Bytes kSetPtMode17G = {0x30, 0xCF, 0x00, 0x02, 0x18};
inline const Bytes kSetRequests = {0x30, 0xCF, 0x00};
inline const Bytes kVlan = {0x30, 0xCF, 0x00, 0x00, 0x02, 0x00, 0x28};
inline const Bytes kNicPort = {0x2E, 0x02};
inline const Bytes kNicAddress = {0x30, 0xD6, 0x01, 0x00};
inline const Bytes kNicAddressLength = {0x30, 0xD6, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00};
inline const Bytes kTokenRequest = {0x30, 0xD6, 0x00, 0x06};
inline const Bytes kTokenRead = {0x30, 0xD6, 0x01, 0x06};
inline const Bytes kTokenLength = {0x30, 0xD6, 0x01, 0x06, 0x02, 0x00, 0x00, 0x00};
inline const Bytes kBmcKind = {0x30, 0xA2, 0x10};
inline const Bytes kGeneration = {0x30, 0xBD};

}  // namespace redfish_test
