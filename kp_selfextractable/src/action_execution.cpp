/*
 * Runs one named action of the package and the gates in front of it. execute_action picks the path
 * by name: "Inventory" runs run_inventory, the three phase names run run_phase, and any other name
 * runs run_update. The inventory passes the lockdown check, the stop check and, for a rebranded
 * server only, validate_pm_data, before any plug-in starts. The inventory and the update each run
 * inside a DebugMarker scope, so the marker file exists only while their plug-in runs. Every
 * exception ends as map_exit_code(1).
 */
#include "action_execution.h"

#include <fcntl.h>
#include <unistd.h>

#include <exception>

#include "controller_bindings.h"
#include "dirs.h"
#include "exit_codes.h"
#include "fd_io.h"
#include "inventory_run.h"
#include "kp_cmd_execute.h"
#include "logger.h"
#include "package_update_elements.h"
#include "stop_latch.h"
#include "update_run.h"
#include "update_status.h"

namespace kp {
namespace {

// Compared with the package record's component_type in package_permission.
constexpr std::string_view kBiosComponent = "BIOS";
// Compared with the package record's category by both the Trovik and the JV checks.
constexpr std::string_view kTrovikCategory = "Trovik with Ambrel Controller";

// The marker exists for exactly the guard's lifetime, whichever way the action leaves.
class DebugMarker {
public:
    explicit DebugMarker(const std::string& folder) : folder_(folder) {
        create_debug_marker(folder_, kDebugMarkerName);
    }
    ~DebugMarker() { delete_debug_marker(folder_, kDebugMarkerName); }
    DebugMarker(const DebugMarker&) = delete;
    DebugMarker& operator=(const DebugMarker&) = delete;

private:
    // Held by reference, so the string passed in must outlive the marker; both users pass their
    // own folder parameter, which does.
    const std::string& folder_;
};

std::string marker_path(const std::string& folder, std::string_view name) {
    return folder + "/" + std::string(name);
}

bool lockdown_enabled() {
    return SE_BRAND_INFO.lock()->is_locked;
}

// Any branding type other than SEBTDefault counts as rebranded, and only then does the inventory
// ask validate_pm_data.
bool rebranded() {
    return SE_BRAND_INFO.lock()->branding_type != SEBrandType::SEBTDefault;
}

// The 17th generation's flags tell whether the BMC can be asked at all; false ends the gate.
bool trovik_ready(uint32_t flags) {
    if ((flags & PM_BMC_IS_TROVIK) == 0) {
        log_debug("Connected BMC Type is not Trovik!!!");
        return false;
    }
    log_debug("Connected BMC Type is Trovik!!!");
    if ((flags & PM_BMC_READY) == 0) {
        log_debug("Connected BMC Type is Trovik && is not ready!!!");
        return false;
    }
    log_debug("Connected BMC Type is Trovik && is ready!!!");
    return true;
}

// The package's own permission checks; each is independent of the others.
uint8_t package_permission(uint32_t flags, const SoftwareComponent& package) {
    // Stays 0 unless some check refuses; a refusal is never undone by a later check. For example,
    // flags without PM_ALLOW_BIOS_UPDATE and a component_type of "BIOS" give PM_UPDATE_NOT_ALLOWED
    // whatever the category.
    uint8_t result = 0;
    if ((flags & PM_ALLOW_BIOS_UPDATE) == 0 && package.component_type == kBiosComponent) {
        log_debug("Found BIOS update package.. Update not allowed!!!");
        result = PM_UPDATE_NOT_ALLOWED;
    }
    if ((flags & PM_ALLOW_TROVIK_UPDATE) == 0 && package.category == kTrovikCategory) {
        log_debug("Found Trovik update package.. Update not allowed!!!");
        result = PM_UPDATE_NOT_ALLOWED;
    }
    if ((flags & PM_ALLOW_JV_UPDATE) == 0 && package.category == kTrovikCategory) {
        log_debug("Found JV update package.. Update not allowed!!!");
        result = PM_UPDATE_NOT_ALLOWED;
    }
    return result;
}

uint8_t run_inventory(const std::string& folder, ActionContext& context) {
    log_debug("execute_action() - Context type is Inventory");
    if (lockdown_enabled()) {
        log_debug("execute_action() - Lockdown is enabled");
        log_debug("execute_action() - End");
        log_main(
            "Update is terminated, as lockdown mode is enabled. Disable lockdown mode and try "
            "update again.");
        // Returned as it is, not through map_exit_code, so the caller sees the lockdown code
        // itself.
        return LOCKDOWN_ENABLED;
    }
    // A stopping run asks the BMC nothing more and starts no command.
    if (stop_requested()) {
        log_debug("execute_action() - The run is stopping");
        // Checked before the permission gate, so a stopping run never reaches validate_pm_data
        // from here.
        return map_exit_code(1);
    }
    if (rebranded()) {
        log_debug("execute_action() - check for IDM update permissions");
        if (validate_pm_data() == PM_UPDATE_NOT_ALLOWED) {
            log_debug("pre_install_check() - validate pm data failed!!!");
            log_debug("execute_action() - End");
            return PM_UPDATE_NOT_ALLOWED;
        }
    }
    uint8_t result = 0;
    {
        DebugMarker marker(folder);
        const InventoryOutcome outcome = invoke_inventory(context, folder);
        // Only chooses the debug line; the exit code comes from outcome.failed alone.
        const int32_t code = get_inventory_ret_code(context);
        if (code == static_cast<int32_t>(CMD_FINISHED))
            log_debug("execute_action() - Inventory Success");
        else
            log_debug("execute_action() - Inventory Failed. Error code recieve: " +
                      std::to_string(code));
        // A failed inventory maps 1, any other maps 0.
        result = map_exit_code(outcome.failed ? 1 : 0);
    }
    log_debug("execute_action() - End");
    return result;
}

uint8_t run_phase(const std::string& folder, std::string_view name) {
    log_debug("execute_action() - Context type is " + std::string(name));
    const uint8_t result = map_exit_code(invoke_handle_installation_phases(name, folder));
    log_debug("execute_action() - End");
    return result;
}

// An update killed at its time-out or ended by a signal stopped part-way: a result document it
// wrote before that cannot say the update succeeded. The result report then finds none.
// Only a plain name is removed: nothing outside the work folder, no link followed on the way.
void discard_update_result(const std::string& folder, bool force) {
    const std::string name = get_execxml_filename(folder, force);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return;
    if (::unlink(join_path(folder, name).c_str()) == 0)
        log_debug("execute_action() - The update did not run to its end; " + name +
                  " is not its result");
}

uint8_t run_update(const std::string& folder, ActionContext& context, bool force) {
    log_debug("execute_action() - Context type is Execution");
    uint8_t result = 0;
    {
        DebugMarker marker(folder);
        const UpdateOutcome outcome = exec_command(context, folder, force);
        read_update_result(folder, outcome);
        // Only an update that did not run to its end loses its result document, and only after
        // read_update_result has been given the outcome.
        if (!outcome.ran_to_end) discard_update_result(folder, force);
        const int32_t code = get_execution_ret_code(context);
        if (code == static_cast<int32_t>(CMD_FINISHED)) {
            log_to("Execution completed.", LogTarget::All);
            log_debug("execute_action() - Execution Success");
        } else {
            log_debug("execute_action() - Execution Failed. Error code recieve: " +
                      std::to_string(code));
        }
        // The result follows outcome.exit_code; the command's return code only picks the log line
        // above.
        result = map_exit_code(outcome.exit_code);
    }
    log_debug("execute_action() - End");
    return result;
}

}  // namespace

void create_debug_marker(const std::string& folder, std::string_view name) {
    const std::string path = marker_path(folder, name);
    // Whatever is there goes first, so that a planted link is never written through.
    ::unlink(path.c_str());
    // O_EXCL with O_NOFOLLOW makes the open fail rather than follow if something takes the name
    // again after the unlink. The file is only created; nothing is written to it.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
}

void delete_debug_marker(const std::string& folder, std::string_view name) {
    ::unlink(marker_path(folder, name).c_str());
}

uint8_t validate_pm_data() {
    log_debug("validate_pm_data() - Begin");
    // The generation is asked before the stop check, so a stopping run still makes this one query.
    const bool is_17g = get_is_system_17g();
    // A stopping run asks the BMC nothing more: no permission.
    if (stop_requested()) {
        log_debug("validate_pm_data() - end: the run is stopping");
        return PM_UPDATE_NOT_ALLOWED;
    }
    uint32_t flags = 0;
    if (is_17g) {
        log_debug("get_redfish_pm_details for 17G: Start");
        flags = get_redfish_pm_details();
    } else {
        flags = get_pm_details();
    }
    log_debug("pm_data = " + std::to_string(flags));
    // On the 17th generation, a BMC that is not Trovik, or is not ready, permits the update (0).
    if (is_17g && !trovik_ready(flags)) return 0;
    uint8_t result = 0;
    if ((flags & PM_ALLOW_UPDATES) == 0) {
        log_debug("updates are not allowed!!!");
        result = PM_UPDATE_NOT_ALLOWED;
    } else {
        // Relative to the current directory, so the caller must already be in the work folder.
        PackageXmlResult package = load_package_xml("./package.xml");
        if (!package.record) {
            log_debug("validate_pm_data() - end");
            // An unreadable or missing package.xml permits the update.
            return 0;
        }
        result = package_permission(flags, *package.record);
    }
    log_debug("validate_pm_data() - end " + std::to_string(result));
    return result;
}

// folder and context are owned copies, so the action keeps working on its own data even when it
// runs on another thread.
uint8_t execute_action(std::string folder, ActionContext context, std::string_view name,
                       bool force) noexcept {
    try {
        log_debug("execute_action() - Begin");
        if (name == "Inventory") return run_inventory(folder, context);
        // Example: "Execution" or any unknown name falls through to run_update.
        if (name == "UnInstall" || name == "PreInstall" || name == "PostInstall")
            return run_phase(folder, name);
        return run_update(folder, context, force);
    } catch (const std::exception& e) {
        log_debug(std::string("execute_action() - Failed: ") + e.what());
    } catch (...) {
        log_debug("execute_action() - Failed");
    }
    // Reached only through one of the catch blocks above.
    return map_exit_code(1);
}

}  // namespace kp
