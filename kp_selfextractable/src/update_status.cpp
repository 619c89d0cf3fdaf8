/*
 * Condenses the plug-in's update-result document into an UpdateStatus and logs it.
 * get_updatexml_status finds the document's file name through PIEConfig.xml and loads it. It fills
 * the status from the device rows or from the document-level status. log_update_status later
 * writes the code and rows to the logs. A document that cannot be read leaves the default status:
 * code 1, no rows and no success.
 */
#include "update_status.h"

#include <optional>
#include <utility>

#include "dirs.h"
#include "logger.h"
#include "pie_config.h"
#include "update.h"

namespace kp {
namespace {

std::vector<std::string> message_texts(const SPStatus& status) {
    std::vector<std::string> texts;
    // The texts keep the document's order, which makes the first one the row's logged message.
    for (const SPMessage& message : status.messages) texts.push_back(message.text);
    return texts;
}

void read_device_rows(UpdateStatus& status, const SVMExecution& document, bool package_reboot) {
    log_debug("get_updatexml_status() - Device size is " + std::to_string(document.devices.size()) +
              ", popluating the Update vector using device struct");
    // Either reboot flag turns a device's success into 2, while a failure is always 1.
    const uint8_t success_code = package_reboot || document.reboot_required ? 2 : 0;
    for (const ExecutionDevice& device : document.devices) {
        const ExecutionApplication& application = device.application;
        status.entries.push_back({device.display_text, application.display_text,
                                  application.version, message_texts(application.sp_status)});
        // Each device overwrites the code, while success accumulates: results true then false give
        // code 1 with update_succeeded set.
        status.code = application.sp_status.result ? success_code : 1;
        status.update_succeeded = status.update_succeeded || application.sp_status.result;
    }
}

void read_document_status(UpdateStatus& status, const SVMExecution& document, bool package_reboot) {
    log_debug(
        "get_updatexml_status() - Device size is 0, popluating the Update vector using SPStatus "
        "struct");
    // The row has no device, application or version, and it is kept only when the document has
    // messages.
    UpdateStatusEntry entry{"", "", "", message_texts(document.sp_status)};
    if (!entry.messages.empty()) status.entries.push_back(std::move(entry));
    if (!document.sp_status.result) {
        status.code = 1;
        status.update_succeeded = false;
        return;
    }
    status.update_succeeded = true;
    log_support(
        package_reboot ? "Package.xml reboot specified: Yes" : "Package.xml reboot specified: No",
        true);
    // Only the package's reboot flag is read here, not the document's.
    status.code = package_reboot ? 2 : 0;
}

}  // namespace

std::string get_execxml_filename(const std::string& work_folder, bool force) {
    log_debug("get_execxml_filename() - Begin");
    std::string name = "update.xml";
    if (std::optional<PIEConfig> config = parse_pie_config(work_folder)) {
        name = force ? config->execution.cliforce_to_file.output
                     : config->execution.cli_to_file.output;
    }
    log_debug("get_execxml_filename() - Exec filename is: " + name);
    log_debug("get_execxml_filename() -End");
    return name;
}

UpdateStatus get_updatexml_status(const SelfExtractableController& controller, bool force) {
    log_debug("get_updatexml_status() - Begin");
    UpdateStatus status;
    const std::string path =
        join_path(controller.work_folder, get_execxml_filename(controller.work_folder, force));
    log_debug("get_updatexml_status() - Update xml path is:" + path);
    ReadResult<SVMExecution> read = load_update_result(path);
    if (!read.record) {
        log_debug("get_updatexml_status() - End");
        return status;
    }
    const bool package_reboot = controller.package.reboot_required;
    // Device rows are used only when there are devices and no document-level messages. Otherwise
    // the document status decides, even when devices are present.
    if (!read.record->devices.empty() && read.record->sp_status.messages.empty())
        read_device_rows(status, *read.record, package_reboot);
    else
        read_document_status(status, *read.record, package_reboot);
    log_debug("get_updatexml_status() - End");
    return status;
}

void log_update_status(bool package_reboot, uint8_t code, std::vector<UpdateStatusEntry> entries) {
    log_debug("log_update_status() - Start");
    // Code 2 names the package as the reboot source when it asked for one, and otherwise the
    // update-result document.
    if (code == 2) {
        log_main("The system should be restarted for the update to take effect.");
        log_support(package_reboot ? "Package.xml reboot specified: Yes"
                                   : "SVMExecution reboot specified: Yes",
                    true);
    } else {
        log_support("Package.xml reboot specified: No", true);
        log_support("SVMExecution reboot specified: No", true);
    }
    // Empty device or application names are skipped, so a document-level row logs just its
    // message.
    for (const UpdateStatusEntry& entry : entries) {
        if (!entry.device.empty())
            log_to("Device name : " + entry.device, LogTarget::MainSupportMarked);
        if (!entry.application.empty())
            log_to("Application name " + entry.application, LogTarget::MainSupportMarked);
        if (!entry.messages.empty()) log_to(entry.messages.front(), LogTarget::MainSupport);
    }
    log_update_result(code);
    log_debug("log_update_status() - End");
}

}  // namespace kp
