/*
 * Checks each of the three IPMI kernel modules with lsmod piped into grep, loads the missing ones
 * with modprobe and removes with rmmod only those it tried to load. IsIPMIDriverAvailable sets the
 * present flags and, if any module is missing, calls LoadIPMIDriver, which sets loaded_ and a
 * tried flag per attempted module. ReleaseIPMIDriver, also run by the destructor, reads the tried
 * flags and then clears every flag, so the next availability check starts over. On VMkernel or ESX
 * the check returns 0 and runs no command.
 */
#include "DriverManager.h"

#include <chrono>
#include <string>
#include <tuple>

#include "KVTIPMILogging.h"
#include "platform.h"
#include "stop_latch.h"

namespace {

// Listed in load order; release walks them in reverse.
constexpr const char kMsgHandler[] = "ipmi_msghandler";
constexpr const char kDevIntf[] = "ipmi_devintf";
constexpr const char kSi[] = "ipmi_si";

constexpr const char kLsmod[] = "lsmod ";
constexpr const char kPipe[] = " | ";
constexpr const char kGrep[] = "grep ";
constexpr const char kModprobe[] = "modprobe ";
constexpr const char kRmmod[] = "rmmod ";
// Output is discarded, so the shell's exit status is each command's only result.
constexpr const char kQuiet[] = " > /dev/null 2>&1 ";

// Waited before every rmmod, so releasing three tried modules takes at least 9 s.
constexpr std::chrono::seconds kPauseBeforeRemoval{3};

int run(const KVTString& command) { return kp::run_shell(command.ToUTF8String()); }

std::string utf8(const KVTString& text) { return text.ToUTF8String(); }

}  // namespace

// Release first, while the tried flags are intact, then the OS version holder.
DriverManager::~DriverManager() {
    ReleaseIPMIDriver();
    DeleteOSVersionHolder(os_version_);
}

int DriverManager::IsIPMIDriverAvailable() {
    KVTIPMI_LOG(KVT_LOG_INFO, "Entering DriverManager::IsIPMIDriverAvailable()");
    // Cached success: later calls run no command until ReleaseIPMIDriver clears available_.
    if (available_) return 0;
    CreateOSVersion(os_version_);
    const int type = GetOSType(os_version_);
    // available_ stays false here, so each call on ESX repeats the OS check.
    if (type == OS_TYPE_VMKERNEL || type == OS_TYPE_ESX) {
        KVTIPMI_LOG(KVT_LOG_INFO,
                    "Detected the system as ESX and hence blacklisting the checks for loading the "
                    "driver on Linux Operating System");
        return 0;
    }
    struct Module {
        const char* name;
        bool* present;
    };
    for (const Module& m : {Module{kMsgHandler, &msghandler_present_},
                            Module{kDevIntf, &devintf_present_}, Module{kSi, &si_present_}}) {
        // grep exits 0 only when the name appears in lsmod's output; flags are only ever set here
        // and cleared in ReleaseIPMIDriver.
        if (IsDriverAvailable(KVTString(m.name)) == 0) {
            *m.present = true;
            KVTIPMI_LOG(KVT_LOG_INFO, "Driver %s is loaded", m.name);
        }
    }
    int result = 0;
    if (msghandler_present_ && devintf_present_ && si_present_) {
        available_ = true;
    } else {
        result = LoadIPMIDriver();
        if (result == 0) available_ = true;
    }
    KVTIPMI_LOG(KVT_LOG_INFO, "Leaving DriverManager::IsIPMIDriverAvailable()");
    return result;
}

int DriverManager::LoadIPMIDriver() {
    KVTIPMI_LOG(KVT_LOG_INFO, "Entering DriverManager::LoadIPMIDriver()");
    // Set before any load, so ReleaseIPMIDriver runs even when every load failed or was skipped.
    loaded_ = true;
    int missing = 0;
    int failed = 0;
    for (const auto& [name, present, tried] :
         {std::tuple{kMsgHandler, msghandler_present_, &msghandler_tried_},
          std::tuple{kDevIntf, devintf_present_, &devintf_tried_},
          std::tuple{kSi, si_present_, &si_tried_}}) {
        if (present) continue;
        ++missing;
        // A stopping run loads nothing more: the modules tried so far are removed again.
        if (kp::stop_requested()) {
            KVTIPMI_LOG(KVT_LOG_INFO, "The run is stopping: driver %s is not loaded", name);
            ++failed;
            continue;
        }
        *tried = true;
        if (LoadDriver(KVTString(name)) != 0) ++failed;
    }
    KVTIPMI_LOG(KVT_LOG_INFO, "Leaving DriverManager::LoadIPMIDriver()");
    // With all three missing, one success among them gives missing 3 and failed 2, so 0; a single
    // missing module that fails also gives 0.
    return missing == 3 && failed == 3 ? 1 : 0;
}

int DriverManager::ReleaseIPMIDriver() {
    KVTIPMI_LOG(KVT_LOG_INFO, "DriverManager::ReleaseIPMIDriver() Entering");
    if (!loaded_) return 0;
    // Also on a stopping run: the removal undoes the loading (its pause is not waited out then).
    for (const auto& [name, tried] :
         {std::pair{kSi, si_tried_}, std::pair{kDevIntf, devintf_tried_},
          std::pair{kMsgHandler, msghandler_tried_}}) {
        if (!tried) continue;
        ReleaseDriver(KVTString(name));
        KVTIPMI_LOG(KVT_LOG_INFO, "Unloaded IPMI driver %s since it is already loaded", name);
    }
    loaded_ = available_ = false;
    // Cleared so the next IsIPMIDriverAvailable checks every module afresh.
    devintf_present_ = msghandler_present_ = si_present_ = false;
    devintf_tried_ = msghandler_tried_ = si_tried_ = false;
    KVTIPMI_LOG(KVT_LOG_INFO, "DriverManager::ReleaseIPMIDriver() Leaving");
    return 0;
}

int DriverManager::IsDriverAvailable(const KVTString& module) {
    KVTIPMI_LOG(KVT_LOG_INFO, "Entering DriverManager::IsDriverAvailable() %s",
                utf8(module).c_str());
    // For ipmi_si the command reads "lsmod  | grep ipmi_si > /dev/null 2>&1 ".
    KVTString command(kLsmod);
    command += kPipe;
    command += kGrep;
    command += module;
    command += kQuiet;
    const int rc = run(command);
    KVTIPMI_LOG(KVT_LOG_INFO, "Command %s, Exit code : %d", utf8(command).c_str(), rc);
    return rc;
}

int DriverManager::LoadDriver(const KVTString& module) {
    KVTIPMI_LOG(KVT_LOG_INFO, "Entering DriverManager::LoadDriver() %s ", utf8(module).c_str());
    // For ipmi_si the command reads "modprobe ipmi_si > /dev/null 2>&1 ".
    KVTString command(kModprobe);
    command += module;
    command += kQuiet;
    const int rc = run(command);
    KVTIPMI_LOG(KVT_LOG_INFO, "Command : %s, exit code : %d", utf8(command).c_str(), rc);
    return rc;
}

int DriverManager::ReleaseDriver(const KVTString& module) {
    KVTIPMI_LOG(KVT_LOG_INFO, "Entering DriverManager::ReleaseDriver() %s ", utf8(module).c_str());
    kp::sleep_for(kPauseBeforeRemoval);
    KVTString command(kRmmod);
    command += module;
    command += kQuiet;
    const int rc = run(command);
    KVTIPMI_LOG(KVT_LOG_INFO, "Releasing driver, command : %s, Exit code : %d\n",
                utf8(command).c_str(), rc);
    return rc;
}
