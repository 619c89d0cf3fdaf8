// The install-path argument of an application package's update command, formed from the
// user's --installpath= value and the template of PIEConfig.xml's "InstallPath" feature.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kp {

struct InstallPathResult {
    uint8_t code = 1;          // 0 formed, 1 failed
    std::string install_path;  // empty on failure
};

// Only for component type "APAC". Reads "./PIEConfig.xml" (the current directory is the work
// folder); the template "before$WORD$after" gives "before" + `user_path` + "after". Every
// failure has its own debug-log line.
InstallPathResult form_application_install_path(std::string_view component_type,
                                                std::string_view user_path);

}  // namespace kp
