/*
 * Forms an application's install path by reading PIEConfig.xml from the current folder and putting
 * the user's path in place of the dollar-delimited word in the InstallPath template. Each check
 * that fails logs its own line and returns the default result: code 1 and an empty path.
 */
#include "install_path.h"

#include <optional>
#include <utility>

#include "logger.h"
#include "pie_config.h"

namespace kp {
namespace {

InstallPathResult failed(std::string_view line) {
    log_debug(line);
    return InstallPathResult{};
}

}  // namespace

InstallPathResult form_application_install_path(std::string_view component_type,
                                                std::string_view user_path) {
    log_debug("form_application_install_path - begin ().");
    if (component_type != "APAC")
        return failed("Install Path option is supported only in application KOB.");
    std::optional<PIEConfig> config = parse_pie_config("./");
    if (!config) return failed("Parsing PIEConfig.xml failed!!! ()");
    log_debug("Parsing PIEConfig.xml Success");
    if (config->install_path.name != "InstallPath")
        return failed("InstallPath tag is not found in PIEConfig.xml!!!");
    const std::string& pattern = config->install_path.value;
    const size_t first = pattern.find('$');
    // A dollar at index 0 is refused, so the template needs text before its first dollar.
    if (first == std::string::npos || first == 0)
        return failed("Installpath not able to find $PATH!!!");
    const size_t second = pattern.find('$', first + 1);
    // Adjacent dollars "$$" are refused; whatever stands between the two dollars is dropped, never
    // checked against a name.
    if (second == std::string::npos || second == first + 1)
        return failed("Installpath not able to find PATH$!!!");
    // For example, "/opt/$PATH$/bin" gives first 5 and second 10, so user path "app" yields
    // "/opt/" + "app" + "/bin" = "/opt/app/bin".
    std::string path =
        pattern.substr(0, first) + std::string(user_path) + pattern.substr(second + 1);
    log_debug("Appln Installpath : [" + path + "]");
    return InstallPathResult{0, std::move(path)};
}

}  // namespace kp
