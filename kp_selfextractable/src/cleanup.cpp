#include "cleanup.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "driver_steps.h"
#include "exit_codes.h"
#include "extract.h"
#include "logger.h"
#include "platform.h"
#include "stop_latch.h"
#include "utility.h"

namespace kp {
namespace {

bool removes_work_folder(uint8_t code) {
    return code == 2 || code == EXIT_REBOOT || code == 14;
}

uint8_t cleanup_n_exit_utility(const SelfExtractableController& controller, uint8_t code) {
    log_debug("cleanup_n_exit() - Exit code = " + std::to_string(code));
    // The folder the package was started from, recorded at the start: the live one is the work
    // folder that is about to go.
    const std::string start_folder = get_current_dir();
    if (::chdir(start_folder.c_str()) != 0)
        log_debug("cleanup_n_exit() - Failed to return to " + start_folder + ": " +
                  std::generic_category().message(errno));
    log_debug("cleanup_n_exit_utility() - Begin");
    delete_tmp_folder(controller.work_folder);
    uint8_t result = code;
    if (code == EXIT_REBOOT) {
        log_debug("cleanup_n_exit_utility() - EXIT_REBOOT is required");
        result = shutdown();
    }
    log_debug("cleanup_n_exit_utility() - End");
    return result;
}

}  // namespace

uint8_t cleanup_n_exit(const SelfExtractableController& controller, uint8_t code) {
    log_debug("cleanup_n_exit() - Begin");
    // A stopped run ends with 1 through the exit steps, which keep the work folder's logs before
    // they remove it; it never reboots.
    if (ended_by_signal()) {
        log_debug("cleanup_n_exit() - The run is stopping. Exit code = 1");
        return 1;
    }
    uint8_t result = code;
    if (!is_release_build()) {
        log_debug("cleanup_n_exit() - In debug mode, nothing to clean");
    } else {
        log_debug("cleanup_n_exit() - In release mode");
        if (removes_work_folder(code))
            result = cleanup_n_exit_utility(controller, code);
        else
            log_debug("cleanup_n_exit() - Else case. Exit code = " + std::to_string(code));
    }
    log_debug("cleanup_n_exit() - End");
    return result;
}

uint8_t shutdown() {
    log_debug("shutdown() - Begin");
    if (stop_requested()) {
        log_debug("shutdown() - The run is stopping: no restart");
        return 1;
    }
    // The reboot runs on its own: the child is not waited for.
    const int pid = start_program({.argv = {"sudo", "shutdown", "-r", "now"}});
    const int error = errno;
    uint8_t result = EXIT_REBOOT;
    if (pid < 0) {
        log_debug("Restart Failed, error : " + std::generic_category().message(error));
        result = 1;
    }
    log_debug("shutdown() - End");
    return result;
}

}  // namespace kp
