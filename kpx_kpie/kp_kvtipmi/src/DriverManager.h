// Makes sure the three kernel modules of the IPMI driver are loaded before a session opens the
// device, and removes again, when the object goes away, the ones it found missing. Nothing is
// done on VMware ESX or ESXi. Commands are fixed texts run through kp::run_shell.
#pragma once

#include "KVTOperatingSystemVersion.h"
#include "KVTString.h"

class IKVTIPMIDriverManager {
public:
    virtual int IsIPMIDriverAvailable() = 0;
    virtual int ReleaseIPMIDriver() = 0;
    virtual ~IKVTIPMIDriverManager() = default;

protected:
    IKVTIPMIDriverManager() = default;
    IKVTIPMIDriverManager(const IKVTIPMIDriverManager&) = default;
    IKVTIPMIDriverManager& operator=(const IKVTIPMIDriverManager&) = default;
};

class DriverManager : public IKVTIPMIDriverManager {
public:
    DriverManager() = default;
    // Runs ReleaseIPMIDriver.
    ~DriverManager() override;
    DriverManager(const DriverManager&) = delete;
    DriverManager& operator=(const DriverManager&) = delete;

    // 0 when the modules are there or were loaded, and on ESX and ESXi; else LoadIPMIDriver's
    // result.
    int IsIPMIDriverAvailable() override;
    // Removes, in reverse order and 3 s apart, the modules it tried to load; always 0.
    int ReleaseIPMIDriver() override;
    // Loads every missing module, none once the run is asked to stop (kp::stop_requested).
    // Non-zero only when all three were missing and no load succeeded: with any module in place
    // another driver may serve the device, and the open that follows decides.
    int LoadIPMIDriver();

    // One command each; the shell's wait status (0 when the command succeeded).
    int IsDriverAvailable(const KVTString& module);
    int LoadDriver(const KVTString& module);
    int ReleaseDriver(const KVTString& module);

private:
    bool devintf_present_ = false;
    bool msghandler_present_ = false;
    bool si_present_ = false;
    // Loading was tried: the module is removed again.
    bool devintf_tried_ = false;
    bool msghandler_tried_ = false;
    bool si_tried_ = false;
    bool available_ = false;
    bool loaded_ = false;
    KVTOSVersionHolder os_version_ = nullptr;
};
