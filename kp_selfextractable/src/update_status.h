// The result report after the update: the plug-in's update-result document condensed into one
// result code, a success flag and per-device rows, and those rows written to the package logs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "selfextractable_controller.h"

namespace kp {

struct UpdateStatusEntry {
    std::string device;
    std::string application;
    std::string version;
    std::vector<std::string> messages;
    bool operator==(const UpdateStatusEntry&) const = default;
};

struct UpdateStatus {
    std::vector<UpdateStatusEntry> entries;
    uint8_t code = 1;  // 0 success, 1 failure, 2 success that needs a reboot
    // At least one result of the document says success; the framework's rollback step runs
    // when it is set.
    bool update_succeeded = false;
};

// Reads the update-result document of the work folder. With device rows the last device decides
// the code (the framework's rollback step relies on that); a document-level message list or a
// document without devices is reported through its document-level status.
UpdateStatus get_updatexml_status(const SelfExtractableController& controller, bool force);

// The execution plug-in's forced (force) or normal output file of PIEConfig.xml in the work
// folder, taken as it is even when empty; "update.xml" when PIEConfig.xml cannot be read.
std::string get_execxml_filename(const std::string& work_folder, bool force);

// Writes the reboot notes, each row's device, application and first message, and the
// "Update Result" block for `code`.
void log_update_status(bool package_reboot, uint8_t code, std::vector<UpdateStatusEntry> entries);

}  // namespace kp
