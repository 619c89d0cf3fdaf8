// Runs of a real package (the product executable with an archive appended) inside a private
// mount and network namespace made by `unshare --mount --net --fork`, as root:
//   - /var/log/vesk, /tmp and /opt/vesk are fresh folders of the case, bound over the real
//     ones (the parents are covered by a tmpfs first, so nothing is created on the host);
//   - /sys/firmware/dmi/tables holds the case's SMBIOS fixture; /dev/mem and the IPMI device
//     nodes, where they exist, are /dev/null;
//   - fake sudo, shutdown, lsmod, modprobe, rmmod and less come first on PATH and record their
//     calls; every real sudo, shutdown, reboot, halt, poweroff, lsmod, modprobe, rmmod and
//     insmod is covered by a refusing fake, so nothing can reboot the machine or load a module;
//   - the network namespace gives the single-instance lock's abstract socket its own name
//     space, so cases run in parallel.
// The package is copied to a tmpfs at /mnt (world-readable, for runs as nobody) and run from
// there; its standard output, error and exit status land in the case folder.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "package_builder.h"
#include "smbios_builder.h"

namespace kp::test {

// One start of the package inside the namespace.
struct PackageRun {
    std::vector<std::string> args;
    std::string stdin_text;                     // end of input after it
    std::map<std::string, std::string> env;     // beside the harness's own variables
    bool as_nobody = false;                     // setpriv to nobody/nogroup
    bool without_sudo = false;                  // PATH of fakes and links only, no sudo at all
    // When set, /tmp is a tmpfs of this size ("2m") made in the namespace, not the case's folder;
    // after run(), temp_entries() tells what it held.
    std::string temp_size;
};

struct RunResult {
    int status = -1;  // exit status; -1 when the package did not end normally
    std::string out;
    std::string err;
};

class IsolatedCase {
public:
    // A new case folder below `root` (created when missing), named after `name`.
    IsolatedCase(const std::string& root, const std::string& name);
    // Removes the case folder unless KP_E2E_KEEP is set in the environment.
    ~IsolatedCase();
    IsolatedCase(const IsolatedCase&) = delete;
    IsolatedCase& operator=(const IsolatedCase&) = delete;

    const std::string& folder() const { return folder_; }
    std::string path(const std::string& relative) const { return folder_ + "/" + relative; }

    // The package: `builder` with the executable at `executable` in front, as `file_name`.
    void write_package(PackageBuilder builder, const std::string& executable,
                       const std::string& file_name);
    // The SMBIOS tables the namespace shows (smbios::sample_table() unless set).
    void set_smbios(const smbios::Table& table);
    // Whether the fake lsmod lists the IPMI kernel modules (not unless set): with them listed
    // nothing is loaded or removed; without them the package's loading attempts fail.
    void set_ipmi_modules_loaded(bool loaded);
    // The simulated BMC's scenario (simulated-BMC build only); its requests are logged to
    // bmc_requests().
    void set_bmc_scenario(const std::string& text);

    // One run in a namespace of its own.
    RunResult run(const PackageRun& run, int timeout_seconds = 120);
    // Several steps in one namespace: `body` is shell text that may call
    //   run_pkg <tag> <stdin file> <root|nobody> [arguments...]
    //   in_pkg_env <program> [arguments...]   (a program with the package's environment)
    // and find the case folder in $C and the package at /mnt/$PKG; each run_pkg leaves
    // $C/<tag>.out, .err and .status.
    // Returns the script's exit status.
    int run_script(const std::string& body, const PackageRun& settings, int timeout_seconds = 120);
    RunResult result_of(const std::string& tag) const;

    // Inside the namespace: /var/log/vesk, /tmp, /opt/vesk.
    std::string log_folder() const { return path("log"); }
    std::string temp_folder() const { return path("tmp"); }
    // What /tmp held after the last run() (the case's folder, or the listing of its tmpfs).
    std::vector<std::string> temp_entries() const;
    std::string opt_folder() const { return path("opt"); }
    std::string main_log() const;
    std::string support_log() const;
    // Every leftover debug log (there should be none after a run).
    std::vector<std::string> debug_logs() const;
    // Calls of the fake commands, one line each: "<name> <arguments>".
    std::vector<std::string> fake_calls() const;
    // What the fake less read, and the LESS and LESSSECURE values it saw.
    std::string paged_text() const;
    std::string fake_plugin_record() const { return path("plugin_record"); }
    std::string bmc_requests() const;
    const std::string& package_name() const { return package_name_; }

private:
    std::string script(const std::string& body, const PackageRun& settings) const;
    int run_namespace(const std::string& script_text, int timeout_seconds);
    void write_fakes() const;

    std::string folder_;
    std::string package_name_;
};

// Single-quoted for sh.
std::string shell_quote(const std::string& text);

}  // namespace kp::test
