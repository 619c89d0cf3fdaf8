// The run's work folder: a fresh folder named by a random UUID under "/tmp", or under
// "/opt/vesk" when "/tmp" cannot run programs, and its removal at the end of the run.
#pragma once

#include <cstdint>
#include <string>

namespace kp {

// Result code of a work folder that could not be created (exit code 1 once mapped).
inline constexpr uint8_t kWorkFolderNotCreated = 114;

struct WorkFolder {
    uint8_t code = 0;  // 0 or kWorkFolderNotCreated
    std::string path;
};

// Chooses the base folder, creates the work folder below it and stores its path in `slot`
// (also when the creation failed). Neither computes space nor extracts, whatever its name says.
WorkFolder compuate_space_and_extract(std::string& slot);

// Its two steps. The base folder as the fixed text "/tmp" or "/opt/vesk", decided from the mount
// table and the attributes of /tmp (both read under the system root).
std::string get_temporary_folder_path();
// 0 when `path` was created as a new folder (missing parents made too), 114 otherwise.
uint8_t create_temporary_folder(const std::string& path);

// A random version-4 UUID in lower-case text, 8-4-4-4-12.
std::string random_uuid();

// Removes the folder and everything below it without following any link: a link found inside
// (or the path itself, when it is one) is removed, never what it points to.
void delete_tmp_folder(const std::string& path);

}  // namespace kp
