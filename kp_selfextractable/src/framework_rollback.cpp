/*
 * Rolls back a firmware update with the packaged rollback tool, either on the rollback command
 * (get_is_update_rollback) or after a successful interactive update (framework_update_rollback).
 * The command path creates a fresh work folder through pre_temp_folder_check, then extracts and
 * stages the payload there, lifts the tool out of its folder, writes the list of payload files and
 * runs the tool. The post-update path reuses the existing work folder and only decides whether a
 * rollback is needed: by PIEConfig.xml on 17G systems, and by a marker file and package.xml
 * otherwise. Both paths write the rollback list before the tool runs and skip the tool when
 * writing it fails.
 */
#include "framework_rollback.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "cleanup.h"
#include "cmd_rollback.h"
#include "controller_bindings.h"
#include "dirs.h"
#include "driver_steps.h"
#include "extract.h"
#include "logger.h"
#include "package_extraction.h"
#include "package_update_elements.h"
#include "payload_staging.h"
#include "pie_config.h"
#include "stop_latch.h"
#include "utility.h"

namespace kp {
namespace {

constexpr std::string_view kToolFolder = "updaterollback";
constexpr std::string_view kPlatformFolder = "l64";
constexpr uint8_t kRollbackCommandFailed = 1;
constexpr uint8_t kNoPayloadFiles = 11;

// lstat does not follow links, so a link named like the tool folder is not taken for a directory.
bool is_real_directory(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The tool's files lifted out of their folder into the work folder, where the tool runs.
void lift_tool(const std::string& folder) {
    if (is_real_directory(folder + "/" + std::string(kToolFolder)))
        correct_dir_structure(folder, std::string(kToolFolder));
}

// A missing PIEConfig.xml, or one that cannot be parsed, means no rollback.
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
        log_debug(
            "UpdRollBack through framework: 17G Redfish UpdRollBack is not supported, "
            "framework need not rollback.");
        return false;
    }
    log_debug(
        "UpdRollBack through framework: 17G Redfish UpdRollBack is supported, framework "
        "need to do rollback.");
    return true;
}

// The category must match one of the two texts exactly, case included.
bool is_nic(const SoftwareComponent& package) {
    return package.lu_category == "Fibre Channel" || package.lu_category == "Network";
}

// The checks go in order, and the first that fails decides: a marker file left after an earlier
// rollback, a readable package.xml, a NIC category, and the rollback flag of the update element.
bool rollback_needed_pre_17g(const std::string& folder) {
    if (path_join_exists(folder, "rollback_attempt.txt")) {
        log_debug(
            "UpdRollBack through framework: UpdRollBack done by IE module, framework need "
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
        log_debug(
            "UpdRollBack through Framework:  Module is NOT-NIC, hence framework not "
            "attempting rollback.");
        return false;
    }
    if (!package.record->fmp_wrapper.update.rollback) {
        log_debug(
            "UpdRollBack through Framework:  Rollback is not supported, hence not needed by "
            "framework.");
        return false;
    }
    log_debug(
        "UpdRollBack through framework: Module is NIC and rollback supported but not "
        "attempted by IE.");
    return true;
}

// The tool comes from the package's platform folder, and archives record no execute bits: the
// work folder is prepared as for an update before anything in it runs.
void prepare_for_tool(const std::string& folder) {
    correct_dir_structure(folder, std::string(kPlatformFolder));
    if (add_execute_permission(folder))
        log_debug("get_is_update_rollback() - Failed to add the execution permission");
}

// Steps in the work folder; the code that cleanup_n_exit gets.
uint8_t roll_back_in_work_folder(SelfExtractableController& controller) {
    // Creates the work folder. On failure this returns 1, and rollback_command still runs cleanup
    // with that code.
    if (pre_temp_folder_check(controller) != 0) return kRollbackCommandFailed;
    const std::string folder = controller.work_folder;
    set_temp_dir(folder);
    // Entries before a damaged one stay in the folder: the tool must not run on part of the
    // payload.
    const bool extraction_failed = extract(folder);
    if (ended_by_signal()) return kRollbackCommandFailed;
    if (extraction_failed) {
        log_debug("get_is_update_rollback() - Extraction failed, the rollback tool is not run");
        return kRollbackCommandFailed;
    }
    // The steps that follow run with the work folder as the current directory.
    if (::chdir(folder.c_str()) != 0) {
        log_debug("Failed to set current dir");
        return kRollbackCommandFailed;
    }
    prepare_for_tool(folder);
    if (ended_by_signal()) return kRollbackCommandFailed;
    // The second argument is true exactly on systems that are not 17G.
    const bool staging_failed = stage_payload(controller, !get_is_system_17g());
    if (ended_by_signal() || staging_failed) return kRollbackCommandFailed;
    log_debug("Doing Rollback using TRUX API");
    lift_tool(folder);
    // The list is written before the empty check, so an empty payload returns kNoPayloadFiles even
    // if writing the list also failed.
    const bool unlisted = write_rollback_list(folder, controller.payload_files);
    if (controller.payload_files.empty()) {
        log_debug("UpdRollBack through framework: Payload File Not Found");
        return kNoPayloadFiles;
    }
    // Without its list the tool would roll back the wrong files, or none.
    if (unlisted) {
        log_debug("UpdRollBack through framework: UpdRollBack.lst file could not be created.");
        return kRollbackFailed;
    }
    const uint8_t code = run_upd_rollback(folder);
    if (ended_by_signal()) return kRollbackCommandFailed;
    // Temporary logs are kept only when the tool reports kRollbackFailed.
    if (code == kRollbackFailed) keep_temp_logs();
    return code;
}

uint8_t rollback_command(SelfExtractableController& controller) {
    // A default-constructed SoftwareComponent means the package description could not be read.
    if (controller.package == SoftwareComponent{}) {
        log_to("Rollback is not possible: the package description could not be read.",
               LogTarget::MainDebug);
        return kRollbackCommandFailed;
    }
    if (!controller.package.fmp_wrapper.update.rollback) {
        log_to("Rollback is not supported for this device", LogTarget::MainDebug);
        // A device without rollback support is not an error here: the command returns 0 and skips
        // cleanup.
        return 0;
    }
    log_to("Rollback is supported for this device and /urb option is provided.",
           LogTarget::MainDebug);
    const uint8_t code = roll_back_in_work_folder(controller);
    log_debug("Leaving UpdateRollback");
    (void)cleanup_n_exit(controller, code);
    return code;
}

}  // namespace

uint8_t pre_temp_folder_check(SelfExtractableController& controller) {
    log_debug("pre_temp_folder_check() - Begin");
    uint8_t status = 0;
    // Release builds get a fresh UUID folder. Other builds use the current directory and always
    // return 0.
    if (is_release_build()) {
        log_debug("pre_temp_folder_check() - In release mode");
        std::string path;
        // `path` is filled even when creation fails, which lets the failure message name it.
        status = compuate_space_and_extract(path).code;
        if (status != 0) {
            log_debug("pre_temp_folder_check() - Failed to create temp directory " + path);
        } else {
            controller.work_folder = path;
            log_debug("pre_temp_folder_check() - Temp location is: " + path);
            log_debug(path);
            log_support(path, true);
        }
    } else {
        log_debug("pre_temp_folder_check() - In debug mode, skipping the space check");
        controller.work_folder = current_dir_string();
        log_debug("pre_temp_folder_check() - Extraction path is: " + controller.work_folder);
    }
    log_debug("pre_temp_folder_check() - End with status: " + std::to_string(status));
    return status;
}

uint8_t get_is_update_rollback(const CmdArgs& /*args*/) {
    SelfExtractableController controller = parse_package_xml();
    if (ended_by_signal()) return kRollbackCommandFailed;
    log_debug("Entering UpdateRollback");
    const uint8_t code = rollback_command(controller);
    log_debug("handle_cmd_args() - get_is_update_rollback code: " + std::to_string(code));
    return code;
}

void framework_update_rollback(SelfExtractableController& controller) {
    // A stopping run starts no rollback: the caller ends it.
    if (stop_requested()) return;
    const std::string& folder = controller.work_folder;
    // The tool is lifted before the check, so it is already in place when a rollback turns out to
    // be needed.
    lift_tool(folder);
    const bool needed =
        get_is_system_17g() ? rollback_needed_17g(folder) : rollback_needed_pre_17g(folder);
    if (!needed || stop_requested()) return;
    // write_rollback_list returns true on failure, and without the list the tool is not run.
    if (write_rollback_list(folder, controller.payload_files)) {
        log_debug("UpdRollBack through framework: UpdRollBack.lst file could not be created.");
        return;
    }
    // The drivers keep the result they already have; the tool's outcome is in the debug log.
    (void)run_upd_rollback(folder);
}

}  // namespace kp
