// The USB-link object on ESXi: the BMC's USB NIC over IPMI, then the host daemon's request and
// completion files; the interface-name factory; the virtual-switch commands.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "KPXESXiVirtualSwitchManager.h"
#include "KPXImplUsbnicInterface.h"
#include "KPXInterfaceNameFactory.h"
#include "RedfishLinkSettings.h"
#include "usb_link_fixture.h"

namespace {

using namespace redfish_test;
using Reply = SimBmc::Reply;
using std::chrono::milliseconds;
using std::chrono::seconds;

class UsbnicEsxi : public UsbLinkTest {
protected:
    // The system name "VMkernel" sends the link object down its ESXi path. The scratch folder is
    // where the request and completion files live. Removing it later makes the handshake fail at
    // the point where the request file is opened.
    UsbnicEsxi() {
        platform_.set_system_name("VMkernel");
        std::filesystem::create_directories(dir_ / "scratch/opt/vesk/vesk_kob");
        bmc_.update([](SimBmc::State& s) {
            s.kind = SimBmc::Kind::Trovik;
            s.generation = 0x60;  // the road keeps the pre-17G requests all the same
            s.usb.address_text = "169.254.0.1";
        });
    }

    std::string RequestPath() const { return dir_.str() + kUsbnicRequestFile; }
    std::string CompletionPath() const { return dir_.str() + kUsbnicCompletionFile; }

    // The daemon answers with `status` at the `poll`th pause of 5 s; the request file as it was
    // then is kept.
    void DaemonAnswers(std::string status, int poll = 1) {
        // The lambda is mutable so that `polls` keeps counting across sleeps. Only 5-second sleeps
        // count as daemon polls. At the poll-th such sleep, the request file is copied into
        // request_seen_ and the completion file is written with `status`. Any later call replaces
        // the hook.
        platform_.on_sleep([this, status, poll, polls = 0](milliseconds d) mutable {
            if (d != seconds(5) || ++polls != poll) return;
            request_seen_ = kp::test::read_file(RequestPath());
            kp::test::write_file(CompletionPath(), status);
        });
    }

    std::unique_ptr<KPXImplUsbnicInterface> Link() {
        // Each call makes a new link object on the shared IPMI channel, so no link state carries
        // over between cases in one test.
        return std::make_unique<KPXImplUsbnicInterface>(&Channel());
    }

    std::string request_seen_;
};

TEST_F(UsbnicEsxi, SwitchingOnThenOneHandshake) {
    // The daemon answers "0" at the first 5-second poll.
    DaemonAnswers("0\n");
    auto link = Link();
    std::string address;
    uint32_t port = 0;
    ASSERT_EQ(link->enableInterface(&address, &port), 0);
    EXPECT_EQ(address, "169.254.0.1");
    EXPECT_EQ(request_seen_,
              "OS_MAPPED_STATIC_IP=169.254.0.2\nTrovik_OS_PASSTHROUGH_IP=169.254.0.1\n");
    // After reading the status, the completion file is removed while the request file stays.
    // Because generation 0x60 is set, only the pre-17G set request goes out.
    EXPECT_FALSE(kp::test::file_exists(CompletionPath()));
    EXPECT_TRUE(kp::test::file_exists(RequestPath()));
    EXPECT_EQ(CountRequests(kSetPtMode), 1u);
    EXPECT_EQ(CountRequests(kSetPtMode17G), 0u);
    EXPECT_TRUE(net_.calls().empty());
    EXPECT_EQ(CountLog("Found ESXi Kernel"), 1u);
    EXPECT_EQ(CountLog("Satus of action performed by daemon 0"), 1u);
    EXPECT_EQ(CountLog("Successfully enabled and configured vSwitch"), 1u);
}

TEST_F(UsbnicEsxi, ALinkThatIsOnGetsOneHandshakeAndNoSetRequest) {
    bmc_.update([](SimBmc::State& s) { s.usb.nic_on = true; });
    // The daemon answers "" here, and an empty status still counts as 0, so the enable below
    // succeeds.
    DaemonAnswers("");
    auto link = Link();
    // Drains the requests made while building the link, so NewSetRequests sees only what
    // enableInterface sent.
    NewRequests();
    std::string address;
    uint32_t port = 0;
    ASSERT_EQ(link->enableInterface(&address, &port), 0);
    EXPECT_FALSE(NewSetRequests());
    EXPECT_EQ(link->interfaceName(), "vmk1");
    // With the NIC already on, no set request goes out and the handshake takes a single 5-second
    // poll.
    EXPECT_EQ(CountSleeps(seconds(5)), 1u);
    EXPECT_EQ(CountLog("Read USBNIC host IP address: 169.254.0.2"), 1u);
    EXPECT_EQ(CountLog("USB-NIC is already enabled. Checking for interface status - ESXi"), 1u);
}

TEST_F(UsbnicEsxi, TheDaemonsStatusDecides) {
    struct Case {
        std::string file;
        bool linkOn;
        int result;
        const char* message;
    };
    // A status of 1 fails either way, but the logged message depends on whether the NIC was
    // already on. Whitespace-only text and "ok" both parse to 0, so they succeed.
    const std::vector<Case> cases = {
        {"1\n", true, RF_GENERAL_FAILURE, "Error occured during check vSwitch and other details."},
        {"1\n", false, RF_GENERAL_FAILURE,
         "Error occurred for getting IP mapped to host OS from daemon."},
        {"   \n", true, 0, nullptr},
        {"ok", true, 0, nullptr},
    };
    for (const auto& c : cases) {
        bmc_.update([&](SimBmc::State& s) { s.usb.nic_on = c.linkOn; });
        DaemonAnswers(c.file);
        auto link = Link();
        std::string address;
        uint32_t port = 0;
        EXPECT_EQ(link->enableInterface(&address, &port), c.result) << c.file;
        // The completion file is removed whether the status means success or failure.
        EXPECT_FALSE(kp::test::file_exists(CompletionPath())) << c.file;
        if (c.message != nullptr) {
            EXPECT_GE(CountLog(c.message), 1u) << c.file;
        }
    }
}

TEST_F(UsbnicEsxi, NoAnswerWithinTheBoundFailsAndLeavesTheRequest) {
    RedfishLinkSettings settings;
    // A 30-second bound over 5-second polls gives 30 / 5 = 6 sleeps before giving up. The request
    // file stays behind for the daemon.
    settings.daemonCompletionBound = seconds(30);
    ASSERT_TRUE(storeLinkSettings(settings));
    KPXESXiVirtualSwitchManager manager("169.254.0.9");
    EXPECT_FALSE(manager.configureViaDaemon());
    EXPECT_EQ(CountSleeps(seconds(5)), 6u);
    EXPECT_EQ(kp::test::read_file(RequestPath()),
              "OS_MAPPED_STATIC_IP=169.254.0.10\nTrovik_OS_PASSTHROUGH_IP=169.254.0.9\n");
    EXPECT_EQ(CountLog("The host daemon did not answer within 30 seconds"), 1u);
    // The default bound: two minutes of 5-s polls.
    ResetLinkSettingsForTesting();
    KPXESXiVirtualSwitchManager again("169.254.0.9");
    EXPECT_FALSE(again.configureViaDaemon());
    EXPECT_EQ(CountSleeps(seconds(5)), 6u + 24u);
}

TEST_F(UsbnicEsxi, OnlyADottedAddressGoesIntoTheRequestFile) {
    // A second line smuggled into the address, an IPv6 address, an empty string and a three-part
    // address are all refused. This happens before any file is written or any poll is made, as the
    // two checks after the loop show.
    for (const char* bmc : {"169.254.0.1\nOS_MAPPED_STATIC_IP=10.0.0.1", "fe80::1", "", "1.2.3"}) {
        KPXESXiVirtualSwitchManager manager(bmc);
        EXPECT_FALSE(manager.configureViaDaemon()) << bmc;
    }
    EXPECT_FALSE(kp::test::file_exists(RequestPath()));
    EXPECT_TRUE(platform_.sleeps().empty());
    // No folder for the request file: the handshake fails at once.
    std::filesystem::remove_all(dir_ / "scratch");
    KPXESXiVirtualSwitchManager manager("169.254.0.1");
    EXPECT_FALSE(manager.configureViaDaemon());
    EXPECT_EQ(CountLog("Error opening the config file"), 1u);
}

TEST_F(UsbnicEsxi, SwitchingOnIsTriedThreeTimes) {
    // The first attempt's set request is refused, the second goes through.
    bmc_.script(kSetPtMode, {Reply::code(0xCC), Reply::model()});
    // The second attempt's set request succeeds. The retry counter is logged counting down from 3,
    // so the log for attempt 1 never appears.
    DaemonAnswers("0");
    auto link = Link();
    bool on = false;
    EXPECT_EQ(link->enableUsbnicViaIPMIESXi(on), 0);
    EXPECT_TRUE(on);
    EXPECT_EQ(CountLog("Trying to Enable USB-NIC via IPMI calls on ESXi with retry conunt: 3"), 1u);
    EXPECT_EQ(CountLog("Trying to Enable USB-NIC via IPMI calls on ESXi with retry conunt: 2"), 1u);
    EXPECT_EQ(CountLog("Trying to Enable USB-NIC via IPMI calls on ESXi with retry conunt: 1"), 0u);
    // Three refusals and a daemon that still answers 0: 0xE003.
    bmc_.update([](SimBmc::State& s) { s.usb.nic_on = false; });
    // The NIC is switched off again and every set request is refused. After three attempts the
    // result is RF_USB_LINK_SOCKET_FAILED and `on` stays false.
    bmc_.script(kSetPtMode, {Reply::code(0xCC)});
    DaemonAnswers("0");
    auto second = Link();
    EXPECT_EQ(second->enableUsbnicViaIPMIESXi(on), RF_USB_LINK_SOCKET_FAILED);
    EXPECT_FALSE(on);
}

TEST_F(UsbnicEsxi, DaemonStatusIsTheFirstTwoCharactersOfTheFirstWord) {
    // The status is read from at most two characters of the first word after leading whitespace,
    // with an optional sign. For example, "123" gives 12, "  7 x" gives 7, "-1" gives -1 and "+4"
    // gives 4. Text with no leading digit, such as "x1", "" or "-", gives 0.
    const std::vector<std::pair<std::string, int>> cases = {
        {"0", 0},   {"1", 1},   {"12", 12}, {"123", 12}, {"  7 x", 7}, {"\n\t3\n", 3},
        {"x1", 0},  {"", 0},    {"-1", -1}, {"1x", 1},   {"+4", 4},    {"-", 0}};
    for (const auto& [text, status] : cases) {
        EXPECT_EQ(KPXESXiVirtualSwitchManager::parseDaemonStatus(text), status) << text;
    }
}

TEST_F(UsbnicEsxi, TheInterfaceNameFollowsTheSystem) {
    std::string name;
    KPXInterfaceNameFactory().getUsbnicInterfaceName(name);
    EXPECT_EQ(name, "vmk1");
    // The interface name is cached once the system is found to be VMkernel. The flag must be reset
    // so the second lookup sees the new system name "Linux".
    ResetVMkernelFlagForTesting();
    platform_.set_system_name("Linux");
    KPXInterfaceNameFactory().getUsbnicInterfaceName(name);
    EXPECT_EQ(name, "trovik");
    EXPECT_EQ(CountLog("Interface name assigned as vmk1"), 1u);
    EXPECT_EQ(CountLog("Interface name assigned as trovik"), 1u);
}

TEST_F(UsbnicEsxi, VirtualSwitchCommandsAreFixedTexts) {
    std::vector<std::string> lines;
    int fail_at = -1;
    // The hook records every command line. The fail_at-th line (counting from 1) returns exit
    // status 256 with output "boom", and every other line succeeds. With fail_at at -1, nothing
    // fails.
    platform_.on_shell_capture([&](const std::string& line) {
        lines.push_back(line);
        const bool fails = static_cast<int>(lines.size()) == fail_at;
        return kp::ShellOutput{fails ? 256 : 0, fails ? "boom" : ""};
    });
    KPXESXiVirtualSwitchManager manager("169.254.0.1");
    ASSERT_TRUE(manager.setUpEnvironment());
    const std::vector<std::string> expected = {
        "esxcli network vswitch standard add --vswitch-name=vSwitchTrovikvusb 2>&1",
        "esxcli network vswitch standard uplink add --uplink-name=vusb0 "
        "--vswitch-name=vSwitchTrovikvusb 2>&1",
        "esxcli network vswitch standard portgroup add --portgroup-name=\"Trovik Network\" "
        "--vswitch-name=vSwitchTrovikvusb 2>&1",
        "esxcli network vswitch standard portgroup policy security set -u -p \"Trovik Network\" "
        "2>&1 ",
        "esxcli network vswitch standard policy security set -v vSwitchTrovikvusb -f false -m "
        "false 2>&1",
        "esxcli network vswitch standard policy failover set -a=vusb0 -v vSwitchTrovikvusb 2>&1",
        "esxcfg-vmknic -a  -p \"Trovik Network\" -i 169.254.0.2 -n 255.255.255.0 2>&1",
    };
    // The lines are compared exactly, spacing included. The last command uses the host address
    // derived from 169.254.0.1.
    EXPECT_EQ(lines, expected);
    // The second command fails: its output is logged and the environment is removed.
    lines.clear();
    fail_at = 2;
    EXPECT_FALSE(manager.setUpEnvironment());
    EXPECT_EQ(CountLog("Error to add uplink (boom)"), 1u);
    // The two commands issued are followed by three cleanup commands, and the first cleanup
    // command removes the VMkernel NIC.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[2], "esxcfg-vmknic -d -p \"Trovik Network\" 2>&1");
    // An address from the BMC that is no IPv4 address never reaches a command line.
    lines.clear();
    fail_at = -1;
    KPXESXiVirtualSwitchManager hostile("1.2.3.4;reboot");
    // The address is checked before any command is built, so no shell line is captured.
    EXPECT_FALSE(hostile.addStaticIPToVSwitch());
    EXPECT_TRUE(lines.empty());
    // lsusb with the vendor id of the settings, six times 2 s apart.
    fail_at = 0;
    // Every lsusb call now exits with 256, so the wait uses all six tries. Each try is followed by
    // a 2-second sleep.
    platform_.on_shell_capture([&](const std::string& line) {
        lines.push_back(line);
        return kp::ShellOutput{256, ""};
    });
    EXPECT_FALSE(manager.waitForUsbnicMapping());
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "lsusb | grep ffff:a102 2>&1");
    EXPECT_EQ(CountSleeps(seconds(2)), 6u);
}

}  // namespace
