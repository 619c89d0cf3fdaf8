// The two fronts that run one action for a driver: interactively on a worker thread with a
// progress dot about once a second, or silently on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <iosfwd>
#include <string>

#include "action_context.h"

namespace kp {

// Waits up to one progress tick for the action's result; true when it is there.
using TickWaiter = std::function<bool(const std::future<uint8_t>&)>;
// The product's tick: one second on the future itself, so a finished action ends the wait.
bool wait_one_second(const std::future<uint8_t>& result);

// Runs `action` on a worker thread, printing "." at once and after every tick until it has
// finished, then ".\n". The action's result; 1 when it threw. Ends the process with
// "Failed building the Runtime" when no thread can be started.
uint8_t run_with_progress(const std::function<uint8_t()>& action, std::ostream& out,
                          const TickWaiter& wait);

// From its first call on, an interrupt (Ctrl-C) no longer ends the package: a handler that does
// nothing stays installed for the rest of the process. The runner passes the interrupt on to the
// plug-in command running at the time.
void ctrl_c_task();

// The interactive front: execute_action on a worker thread with progress dots on standard output.
// A name other than "Inventory", "UnInstall", "PreInstall" and "PostInstall" runs "Execution".
uint8_t execute(std::string name, std::string work_folder, const ActionContext& context, bool force,
                const TickWaiter& wait = wait_one_second);

// The silent front: execute_action on the calling thread; prints nothing, hands the name on
// unchanged.
uint8_t execute_silent(std::string name, std::string work_folder, bool force,
                       const ActionContext& context);

}  // namespace kp
