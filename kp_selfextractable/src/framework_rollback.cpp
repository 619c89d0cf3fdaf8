#include "framework_rollback.h"

#include <sys/stat.h>

#include <string_view>

#include "cmd_rollback.h"
#include "controller_bindings.h"
#include "dirs.h"
#include "logger.h"
#include "package_extraction.h"
#include "package_update_elements.h"
#include "pie_config.h"

namespace kp {
namespace {

constexpr std::string_view kToolFolder = "updaterollback";

bool is_real_directory(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The tool's files lifted out of their folder into the work folder, where the tool runs.
void lift_tool(const std::string& folder) {
    if (is_real_directory(folder + "/" + std::string(kToolFolder)))
        correct_dir_structure(folder, std::string(kToolFolder));
}

bool redfish_rollback_required(const std::string& folder) {
    if (!path_join_exists(folder, "PIEConfig.xml")) return false;
    std::optional<PIEConfig> config = parse_pie_config(folder);
    if (!config) {
        log_debug("Parsing PIEConfig.xml Failed with error ()");
        return false;
    }
    log_debug("Parsing PIEConfig.xml Success");
    return config->redfish_rollback_required;
}

bool rollback_needed_17g(const std::string& folder) {
    if (!redfish_rollback_required(folder)) {
        log_debug("UpdRollBack through framework: 17G Redfish UpdRollBack is not supported, "
                  "framework need not rollback.");
        return false;
    }
    log_debug("UpdRollBack through framework: 17G Redfish UpdRollBack is supported, framework "
              "need to do rollback.");
    return true;
}

bool is_nic(const SoftwareComponent& package) {
    return package.lu_category == "Fibre Channel" || package.lu_category == "Network";
}

bool rollback_needed_pre_17g(const std::string& folder) {
    if (path_join_exists(folder, "rollback_attempt.txt")) {
        log_debug("UpdRollBack through framework: UpdRollBack done by IE module, framework need "
                  "not rollback.");
        return false;
    }
    if (!path_join_exists(folder, "package.xml")) {
        log_debug("UpdRollBack through Framework:  Package.xml is absent.");
        return false;
    }
    PackageXmlResult package = load_package_xml(join_path(folder, "package.xml"));
    if (!package.record) {
        log_debug("UpdRollBack through Framework: isRollbackSupported(): XML parsing error.");
        return false;
    }
    if (!is_nic(*package.record)) {
        log_debug("UpdRollBack through Framework:  Module is NOT-NIC, hence framework not "
                  "attempting rollback.");
        return false;
    }
    if (!package.record->fmp_wrapper.update.rollback) {
        log_debug("UpdRollBack through Framework:  Rollback is not supported, hence not needed by "
                  "framework.");
        return false;
    }
    log_debug("UpdRollBack through framework: Module is NIC and rollback supported but not "
              "attempted by IE.");
    return true;
}

}  // namespace

void framework_update_rollback(SelfExtractableController& controller) {
    const std::string& folder = controller.work_folder;
    lift_tool(folder);
    const bool needed =
        get_is_system_17g() ? rollback_needed_17g(folder) : rollback_needed_pre_17g(folder);
    if (!needed) return;
    if (write_rollback_list(folder, controller.payload_files)) {
        log_debug("UpdRollBack through framework: UpdRollBack.lst file could not be created.");
        return;
    }
    // The drivers keep the result they already have; the tool's outcome is in the debug log.
    (void)run_upd_rollback(folder);
}

}  // namespace kp
