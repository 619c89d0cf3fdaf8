// The record of a run that both drivers carry, loaded from the package description in the
// archive appended to the executable, and the one-time preparation of the work folder.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "software_component.h"
#include "zip_archive.h"

namespace kp {

// Parts of the framework's version.
inline constexpr const char* kVersionMajor = "25";
inline constexpr const char* kVersionMinor = "04";
inline constexpr const char* kVersionPatch = "00";
inline constexpr const char* kVersionBuild = "725";

struct SelfExtractableController {
    // Files below the work folder's "payload" folder, filled when the payload is staged.
    std::vector<std::string> payload_files;
    // Absolute path of the work folder; empty until pre_install_check sets it.
    std::string work_folder;
    // The package description; all empty when it could not be loaded.
    SoftwareComponent package;
    // Set by a successful pre_install_check, which then does nothing more.
    bool prepared = false;
};

// Loads package.xml: from the appended archive with release behaviour, from the current folder
// otherwise. Never fails: a failure is logged and leaves the model empty.
SelfExtractableController parse_package_xml();

// "Update Package version : 25.04.00.725".
std::string framework_version_text();

// Reader of the archive's "Version.txt" (exact name), or the not-found error.
zip::Result<zip::EntryReader> open_version_entry(const zip::Archive& archive);

// Creates the work folder, extracts the package into it, lifts "l64", adds execute permission
// and makes it the current folder, then writes the log header's identification lines. Once
// prepared, returns false at once. True when any step that the run depends on failed (work
// folder, extraction, change into it). `unused` is always false from the drivers.
[[nodiscard]] bool pre_install_check(SelfExtractableController& controller, bool unused);

// The password-database name of `uid`; "unknown" when there is none or it is empty or not
// UTF-8.
std::string user_name_of(uid_t uid);

}  // namespace kp
