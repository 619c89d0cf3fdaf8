// On ESXi the host daemon configures the host side of the USB link: this package writes its
// request file and waits for its completion file. The virtual-switch operations build the same
// set-up with esxcli commands; nothing in the package calls them.
#pragma once

#include <string>

// The request and completion files of the host daemon.
inline constexpr char kUsbnicRequestFile[] =
    "/scratch/opt/vesk/vesk_kob/.USBNIC_EnableConfigFile.txt";
inline constexpr char kUsbnicCompletionFile[] =
    "/scratch/opt/vesk/vesk_kob/.USBNIC_EnableConfigFileCompleted.txt";

class KPXESXiVirtualSwitchManager {
public:
    explicit KPXESXiVirtualSwitchManager(std::string bmcAddress);
    ~KPXESXiVirtualSwitchManager();
    KPXESXiVirtualSwitchManager(const KPXESXiVirtualSwitchManager&) = delete;
    KPXESXiVirtualSwitchManager& operator=(const KPXESXiVirtualSwitchManager&) = delete;

    // Writes the request file and waits for the daemon's answer; true when it reported status 0.
    bool configureViaDaemon();

    bool createVSwitch();
    bool setVSwitchPolicies();
    bool addStaticIPToVSwitch();
    bool removeVSwitchEnvironment();
    bool setUpEnvironment();
    bool validateVSwitch();
    bool waitForUsbnicMapping();

    // The host's address on the link: the BMC's with its last number plus one; empty when the
    // BMC's address is no dotted IPv4 address.
    static std::string hostAddressFor(const std::string& bmcAddress);
    // The daemon's status from its completion file's text: the first word, at most two
    // characters of it, as a decimal number; 0 when it has no leading digits.
    static int parseDaemonStatus(const std::string& text);

private:
    // Runs the fixed command through the shell; true for exit status 0. Its output is appended.
    static bool runShellCommand(const std::string& command, std::string& output);
    // On failure logs "<failure> (<output>)".
    bool runLogged(const std::string& command, const char* failure);

    std::string m_bmcAddress;
};
