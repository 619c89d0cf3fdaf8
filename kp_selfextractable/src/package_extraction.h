// Unpacking the archive appended to the executable into a folder, lifting a sub-folder's content
// up into it, and making everything below it executable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kp {

enum class ExtractStatus : uint8_t {
    Success = 0,
    EexcPathFailed = 1,  // no open executable in FILE_MANAGER
    FailToOpenFile = 2,  // never produced
    FailToOpenArchive = 3,
    NotADirectory = 4,
    FailToExtract = 5,
    FileNotFOund = 6,  // never produced
};

// The status's name as the debug log shows it ("Success", "FailToExtract", ...).
std::string_view extract_status_name(ExtractStatus status);

// Extracts every entry of the appended archive below `destination`, an existing folder,
// holding FILE_MANAGER throughout. The file-creation mask is 077 while files are created and is
// given back on every path. What was extracted before a failure stays.
ExtractStatus extract_package_to_dir(std::string destination);

// extract_package_to_dir with its support-log line; true when it failed.
[[nodiscard]] bool extract(std::string destination);

// Moves the content of folder/subdir up into folder: folders merge with folders already there,
// files replace files of the same name. The emptied sub-folder stays. Failures are logged.
void correct_dir_structure(std::string folder, std::string subdir);

// Runs "chmod -R +x folder" (no shell); true when it could not be started.
[[nodiscard]] bool add_execute_permission(std::string folder);

}  // namespace kp
