/*
 * Sets up the host side of the USB link to the BMC on ESXi. configureViaDaemon derives the host's
 * address from the BMC's, writes both into the host daemon's request file, then polls for the
 * completion file until the configured bound and reads the daemon's status word from it. The
 * vSwitch methods run fixed esxcli and esxcfg-vmknic commands through the shell. setUpEnvironment
 * runs creation, policies and the address in that order, and tears everything down when a step
 * fails. validateVSwitch rebuilds the set-up when a listing misses the switch, the uplink or the
 * port group. Addresses and the vendor id are checked before they go into a file or a command.
 */
#include "KPXESXiVirtualSwitchManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>

#include "DebugLog.h"
#include "RedfishLinkSettings.h"
#include "RedfishUtils.h"
#include "fd_io.h"
#include "platform.h"

namespace {

// Each pass of the completion wait sleeps this long before it looks, so the wait is counted in
// 5-second steps. With a bound of 60 seconds the file is checked 12 times.
constexpr std::chrono::seconds kCompletionPoll{5};
constexpr std::chrono::seconds kMappingPoll{2};
// The pause after a rebuild in validateVSwitch, taken whether or not the rebuild succeeded.
constexpr std::chrono::seconds kAfterReconfiguring{2};
// Together with kMappingPoll: up to 6 lsusb checks, each after a 2-second sleep, so about 12
// seconds in all.
constexpr int kMappingAttempts = 6;
// parseDaemonStatus reads at most this many characters of the first word, so "123" yields 12.
constexpr size_t kStatusCharacters = 2;
// The double quotes are part of the name, so it reaches the shell as one argument despite its
// space.
constexpr const char kPortGroup[] = "\"Trovik Network\"";

// lstat does not follow a symbolic link, so a link at the path counts as present.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The first chunk of the file: enough for its first word.
bool readStart(const std::string& path, std::string& text) {
    // O_NOFOLLOW refuses a symbolic link as the last path component, and fstat then refuses
    // anything but a regular file.
    kp::UniqueFd fd = kp::open_for_reading(path, O_NOFOLLOW);
    if (!fd.valid()) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // Returning false from the callback stops the read after one chunk; only a result of 0 from
    // read_chunks counts as a successful read.
    return kp::read_chunks(fd.get(), [&](std::string_view chunk) {
               text.append(chunk);
               return false;
           }) == 0;
}

}  // namespace

KPXESXiVirtualSwitchManager::KPXESXiVirtualSwitchManager(std::string bmcAddress)
    : m_bmcAddress(std::move(bmcAddress)) {}

KPXESXiVirtualSwitchManager::~KPXESXiVirtualSwitchManager() = default;

std::string KPXESXiVirtualSwitchManager::hostAddressFor(const std::string& bmcAddress) {
    if (!IsDottedIPv4(bmcAddress)) return std::string();
    const size_t dot = bmcAddress.rfind('.');
    const int last = std::stoi(bmcAddress.substr(dot + 1));
    return bmcAddress.substr(0, dot) + "." + std::to_string(last + 1);
}

int KPXESXiVirtualSwitchManager::parseDaemonStatus(const std::string& text) {
    // Leading white space is skipped, and the word ends at white space or after kStatusCharacters
    // characters.
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])) != 0) ++at;
    size_t end = at;
    while (end < text.size() && end - at < kStatusCharacters &&
           std::isspace(static_cast<unsigned char>(text[end])) == 0) {
        ++end;
    }
    const std::string word = text.substr(at, end - at);
    size_t i = 0;
    int sign = 1;
    // A sign counts toward the two characters: "-5" yields -5, "-12" yields -1, and "+" alone
    // yields 0.
    if (i < word.size() && (word[i] == '+' || word[i] == '-')) {
        sign = word[i] == '-' ? -1 : 1;
        ++i;
    }
    int value = 0;
    // Digits stop at the first non-digit, so "7a" yields 7 and "x1" yields 0.
    while (i < word.size() && std::isdigit(static_cast<unsigned char>(word[i])) != 0) {
        value = value * 10 + (word[i] - '0');
        ++i;
    }
    return sign * value;
}

bool KPXESXiVirtualSwitchManager::configureViaDaemon() {
    // The address goes into the daemon's line-based file: only an address may go there.
    const std::string host = hostAddressFor(m_bmcAddress);
    if (host.empty()) {
        KPX_DEBUG_LOG("The BMC address %s is not a dotted IPv4 address", m_bmcAddress.c_str());
        return false;
    }
    const std::string request = kp::system_path(kUsbnicRequestFile);
    kp::UniqueFd fd(OpenOwnFileForWriting(request));
    if (!fd.valid()) {
        KPX_DEBUG_LOG("Error opening the config file");
        return false;
    }
    if (!kp::write_all(fd.get(), "OS_MAPPED_STATIC_IP=" + host + "\n") ||
        !kp::write_all(fd.get(), "Trovik_OS_PASSTHROUGH_IP=" + m_bmcAddress + "\n")) {
        KPX_DEBUG_LOG("Error writing the config file");
        return false;
    }
    // The descriptor is closed before the wait, so it is not held open for up to the whole bound.
    fd.reset();

    const std::string completion = kp::system_path(kUsbnicCompletionFile);
    const auto bound = currentLinkSettings().daemonCompletionBound;
    std::chrono::seconds waited{0};
    for (;;) {
        // The sleep comes before the first check, and the stop check follows each sleep, so a stop
        // request ends the wait within one poll interval.
        kp::sleep_for(kCompletionPoll);
        if (RedfishStopping("The wait for the host daemon")) return false;
        waited += kCompletionPoll;
        // Existence is checked before the bound, so a file that appears on the last pass still
        // counts.
        if (exists(completion)) break;
        if (waited >= bound) {
            KPX_DEBUG_LOG("The host daemon did not answer within %d seconds",
                          static_cast<int>(bound.count()));
            return false;
        }
    }
    std::string text;
    if (!readStart(completion, text)) {
        KPX_DEBUG_LOG("Error reading the daemon's completion file");
        return false;
    }
    const int status = parseDaemonStatus(text);
    KPX_DEBUG_LOG("Satus of action performed by daemon %d", status);
    ::unlink(completion.c_str());
    // Only status 0 is success. A file whose first word has no leading digits also parses as 0.
    return status == 0;
}

bool KPXESXiVirtualSwitchManager::runShellCommand(const std::string& command,
                                                  std::string& output) {
    kp::ShellOutput result = kp::run_shell_capture(command);
    // Output is appended, not replaced, so a caller that passes one string to several commands
    // keeps all of their output.
    output += result.output;
    return result.status == 0;
}

bool KPXESXiVirtualSwitchManager::runLogged(const std::string& command, const char* failure) {
    std::string output;
    if (runShellCommand(command, output)) return true;
    KPX_DEBUG_LOG("%s (%s)", failure, output.c_str());
    return false;
}

bool KPXESXiVirtualSwitchManager::createVSwitch() {
    const std::string pg = kPortGroup;
    // The three steps run in order and the first failure skips the rest, since the uplink and the
    // port group need the switch to exist. runLogged logs the failing step's output.
    if (!runLogged("esxcli network vswitch standard add --vswitch-name=vSwitchTrovikvusb 2>&1",
                   "Error to create vSwitch") ||
        !runLogged("esxcli network vswitch standard uplink add --uplink-name=vusb0 "
                   "--vswitch-name=vSwitchTrovikvusb 2>&1",
                   "Error to add uplink") ||
        !runLogged("esxcli network vswitch standard portgroup add --portgroup-name=" + pg +
                       " --vswitch-name=vSwitchTrovikvusb 2>&1",
                   "Error to create port group")) {
        return false;
    }
    KPX_DEBUG_LOG("Successfully created vSwitch, uplink added and created port group.");
    return true;
}

bool KPXESXiVirtualSwitchManager::setVSwitchPolicies() {
    const std::string pg = kPortGroup;
    // The same short-circuit order: port-group security, then switch security, then the failover
    // policy naming vusb0.
    if (!runLogged("esxcli network vswitch standard portgroup policy security set -u -p " + pg +
                       " 2>&1 ",
                   "Error to add portgroup policy") ||
        !runLogged("esxcli network vswitch standard policy security set -v vSwitchTrovikvusb -f "
                   "false -m false 2>&1",
                   "Error to add policy") ||
        !runLogged("esxcli network vswitch standard policy failover set -a=vusb0 -v "
                   "vSwitchTrovikvusb 2>&1",
                   "Error to add failover policy")) {
        return false;
    }
    KPX_DEBUG_LOG("Successfully added standard policy to vSwitch.");
    return true;
}

// The host address comes from the BMC: only a dotted IPv4 address goes into the command.
bool KPXESXiVirtualSwitchManager::addStaticIPToVSwitch() {
    const std::string host = hostAddressFor(m_bmcAddress);
    std::string output;
    // hostAddressFor returns empty for a BMC address that is not IPv4, and the empty string fails
    // this check.
    if (!IsDottedIPv4(host)) {
        KPX_DEBUG_LOG("Error to add IP vSwitch (%s)", "the host address is no IPv4 address");
        return false;
    }
    if (!runShellCommand(std::string("esxcfg-vmknic -a  -p ") + kPortGroup + " -i " + host +
                             " -n 255.255.255.0 2>&1",
                         output)) {
        KPX_DEBUG_LOG("Error to add IP vSwitch (%s)", output.c_str());
        return false;
    }
    KPX_DEBUG_LOG("Successfully added static IP to vSwitch");
    return true;
}

bool KPXESXiVirtualSwitchManager::removeVSwitchEnvironment() {
    const std::string pg = kPortGroup;
    std::string output;
    // Teardown runs in the reverse order of set-up: interface, port group, then switch. Each
    // result is ignored so that a partial set-up is still cleared, and the method always returns
    // true.
    runShellCommand("esxcfg-vmknic -d -p " + pg + " 2>&1", output);
    runShellCommand("esxcli network vswitch standard portgroup remove --portgroup-name=" + pg +
                        " --vswitch-name=vSwitchTrovikvusb 2>&1",
                    output);
    runShellCommand("esxcli network vswitch standard remove --vswitch-name=vSwitchTrovikvusb 2>&1",
                    output);
    return true;
}

bool KPXESXiVirtualSwitchManager::setUpEnvironment() {
    KPX_DEBUG_LOG("Setting up the environment for usbnic channel.");
    // A failed step skips the later ones, and the teardown below removes whatever the earlier
    // steps created.
    if (createVSwitch() && setVSwitchPolicies() && addStaticIPToVSwitch()) {
        KPX_DEBUG_LOG("Successfully created environment.");
        return true;
    }
    KPX_DEBUG_LOG("Error while setting up environment.");
    removeVSwitchEnvironment();
    return false;
}

bool KPXESXiVirtualSwitchManager::validateVSwitch() {
    std::string output;
    // All three must succeed: the switch listed by name, then the uplink and the port group found
    // in the full listing. egrep exits non-zero when nothing matches.
    if (runShellCommand("esxcli network vswitch standard list --vswitch-name=vSwitchTrovikvusb 2>&1",
                        output) &&
        runShellCommand("esxcli network vswitch standard list | egrep 'vusb0' 2>&1", output) &&
        runShellCommand("esxcli network vswitch standard list | egrep 'Trovik Network' 2>&1",
                        output)) {
        KPX_DEBUG_LOG("Successfully vSwitch validated.");
        return true;
    }
    KPX_DEBUG_LOG("Re-configure vSwitch configuration to create communication env.");
    // Everything is torn down first, so that the add commands in setUpEnvironment do not meet
    // parts that already exist.
    removeVSwitchEnvironment();
    const bool configured = setUpEnvironment();
    kp::sleep_for(kAfterReconfiguring);
    return configured;
}

// The vendor id is a setting of four hexadecimal digits; nothing else goes into the command.
bool KPXESXiVirtualSwitchManager::waitForUsbnicMapping() {
    const std::string vendor = currentLinkSettings().usbVendorId;
    std::string output;
    // IsUsbVendorId is checked on each pass. A vendor id that fails it skips the loop entirely,
    // and the timeout is reported without any sleep.
    for (int attempt = 0; attempt < kMappingAttempts && IsUsbVendorId(vendor); ++attempt) {
        kp::sleep_for(kMappingPoll);
        if (RedfishStopping("The wait for the link's mapping")) return false;
        // grep exits 0 only when a device with this vendor id and product a102 is listed. Output
        // from the failed passes accumulates for the timeout log line.
        if (runShellCommand("lsusb | grep " + vendor + ":a102 2>&1", output)) {
            KPX_DEBUG_LOG("USB-NIC IP Address mapped to host OS");
            return true;
        }
    }
    KPX_DEBUG_LOG("Time out for usbnic ip mapping to host os; %s", output.c_str());
    return false;
}
