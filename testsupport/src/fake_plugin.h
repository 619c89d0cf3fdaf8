// The fake plug-in (testsupport/fake_plugin/fakeplug, a POSIX sh script) and the package it
// belongs to: PIEConfig.xml naming its commands and a package.xml whose device, dependencies,
// system and operating system match what its default road reports.
//
// Default road of the script ("ok"): inventory writes smbios_inv.xml (SystemId 0x0A1B, BIOS
// 9.9.9) and an inventory with its own OperatingSystem (FakeOS, x64), device 4242 (FRMW 1.0.0,
// FQDD Fake.Slot.1) and devices 777 and 778 (FRMW 1.0.0), no BIOS device; update writes a
// successful update result for device 4242. The package: device 4242 at 2.0.0 with a hard
// dependency on 777 and a soft one on 778, both at 1.0.0; model 0A1B; FakeOS x64 0.0 / 0.0.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package_builder.h"
#include "scoped_env.h"

namespace kp::test {

// The script's file name in a work folder (the package carries it in l64/).
inline constexpr std::string_view kFakePluginName = "fakeplug";

std::string fake_plugin_script_path();
std::string fake_plugin_script();

// Time-outs (seconds) the preset PIEConfig.xml gives the plug-in's commands.
struct FakePluginTimeouts {
    uint64_t inventory = 60;
    uint64_t update = 120;
    uint64_t phases = 30;  // uninstall, pre-install, post-install
};

// PIEConfig.xml: inventory "fakeplug inventory -o inv.xml" > inv.xml; update
// "fakeplug update -o update.xml" > update.xml (forced: "fakeplug update -f -o update.xml",
// to standard output: "fakeplug update", "fakeplug update -f"); "fakeplug uninstall",
// "fakeplug preinstall", "fakeplug postinstall"; CopyRequired 0; selective update "-su ", ",".
std::string fake_plugin_pie_config(const FakePluginTimeouts& timeouts = {});

// package.xml as UTF-8 text declaring UTF-16, as the package carries it (encode with
// utf16_bytes).
std::string fake_plugin_package_xml();

// smbios_inv.xml as the script writes it (SystemId 0x0A1B, or 0x9999 for "wrong_system").
std::string fake_plugin_smbios_xml(bool wrong_system = false);

// Puts the script (mode 0755), PIEConfig.xml and package.xml (UTF-16LE) into `folder`.
void install_fake_plugin(const std::string& folder, const FakePluginTimeouts& timeouts = {});

// The package the plug-in belongs to: the preset package.xml and PIEConfig.xml at the top, the
// script in l64/ with mode 0755, no payload (the preset copies nothing). The stub is left to the
// caller (the product executable for end-to-end runs).
PackageBuilder fake_plugin_package(const FakePluginTimeouts& timeouts = {});

// FAKEPLUG_SCENARIO and FAKEPLUG_RECORD set for the lifetime of the object, restored afterwards.
class ScopedFakePluginEnv {
public:
    ScopedFakePluginEnv(std::string_view scenario, const std::string& record_path)
        : scenario_("FAKEPLUG_SCENARIO", std::string(scenario)),
          record_("FAKEPLUG_RECORD", record_path) {}

private:
    ScopedEnvVar scenario_;
    ScopedEnvVar record_;
};

// One call of the script as it recorded itself.
struct FakePluginCall {
    std::string mode;
    std::string folder;           // physical working folder
    std::string ld_library_path;  // "<unset>" when it was not set
    bool debug_marker = false;    // "kobdebuglog" was in the working folder
    std::string program;          // $0
    std::vector<std::string> args;
};

// A wait of the "wait" road (FAKEPLUG_WAIT_MODE) that ran to its end.
struct FakePluginWait {
    std::string mode;
    std::string pid;              // the plug-in's process id
    bool package_alive = false;   // the package that started it still ran at the end
    bool lock_held = false;       // the package's lock file was there at the end
    bool work_folder_kept = false;  // and so was the work folder
};

struct FakePluginRecord {
    std::vector<FakePluginCall> calls;
    std::vector<std::string> started;      // the modes whose wait began
    std::vector<std::string> signals;      // "<mode> <signal>" ("update TERM"), as they came
    std::vector<std::string> read_lines;   // what a wait read (FAKEPLUG_WAIT_READ)
    std::vector<FakePluginWait> waits;
    std::vector<pid_t> flashers;           // flashers started with `setsid` (FAKEPLUG_WAIT_SHAPE)
    std::vector<std::string> terminal;     // "<mode> echo" or "<mode> -echo", as noted
    std::vector<std::string> stdin_lines;  // what the "stdin" scenario read
    std::vector<pid_t> orphans;            // the sleepers the "orphan" scenario left behind
};

// The record file's content; an empty record when the file does not exist.
FakePluginRecord read_fake_plugin_record(const std::string& path);

}  // namespace kp::test
