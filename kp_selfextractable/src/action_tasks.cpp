/*
 * Runs one action either interactively or silently. execute copies the context, makes Ctrl-C
 * harmless to the package through ctrl_c_task, logs the line chosen for the name, and hands
 * execute_action to run_with_progress. run_with_progress runs the action on a worker thread,
 * prints dots while it waits, then joins the thread. execute_silent calls execute_action directly
 * on the calling thread.
 */
#include "action_tasks.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>

#include "action_execution.h"
#include "exit_codes.h"
#include "logger.h"
#include "stop_latch.h"

namespace kp {
namespace {

struct NamedContext {
    std::string_view name;
    std::string_view debug_line;
};

constexpr NamedContext kNamedContexts[] = {
    {"Inventory", "execute() - Context type is inventory "},
    {"UnInstall", "execute() - Context type is uninstall "},
    {"PreInstall", "execute() - Context type is PreInstall "},
    {"PostInstall", "execute() - Context type is PostInstall "},
};
// The fallback for every unknown name, so "Update" logs and runs as "Execution".
constexpr NamedContext kExecution{"Execution", "execute() - Context type is execution "};

const NamedContext& context_for(std::string_view name) {
    for (const NamedContext& named : kNamedContexts) {
        if (named.name == name) return named;
    }
    return kExecution;
}

// A caught, empty handler replaces the default action, which would end the process.
void ignore_interrupt(int) {}

// A failed write of a dot must not silence what the run prints later.
void put(std::ostream& out, std::string_view text) {
    out << text << std::flush;
    // Clears the stream's error state so that later output is not dropped.
    out.clear();
}

}  // namespace

bool wait_one_second(const std::future<uint8_t>& result) {
    return result.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
}

uint8_t run_with_progress(const std::function<uint8_t()>& action, std::ostream& out,
                          const TickWaiter& wait) {
    // action is captured by reference; this holds because the worker is joined before
    // run_with_progress returns.
    std::packaged_task<uint8_t()> task([&action]() -> uint8_t {
        try {
            return action();
        } catch (...) {
            return map_exit_code(1);
        }
    });
    std::future<uint8_t> result = task.get_future();
    std::thread worker;
    try {
        worker = std::thread(std::move(task));
    } catch (const std::system_error& e) {
        std::cerr << "Failed building the Runtime: " << e.what() << std::endl;
        std::exit(1);
    }
    // An empty waiter falls back to the one-second tick.
    const TickWaiter& tick = wait ? wait : TickWaiter(wait_one_second);
    // Polls with a zero time-out, so a dot goes out before each wait. An action taking 2.5 s
    // prints three dots, then ".\n"; one that finishes before the first check prints only ".\n".
    while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        put(out, ".");
        tick(result);
    }
    // Joined before get, so the thread never outlives the captured action.
    worker.join();
    log_debug("execute() - Action completed");
    put(out, ".\n");
    return result.get();
}

void ctrl_c_task() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        struct sigaction action {};
        action.sa_handler = ignore_interrupt;
        sigemptyset(&action.sa_mask);
        // Restarted calls: a prompt's read goes on after the key instead of failing.
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &action, nullptr);
        // From now on the key is meant for the plug-in, not for the package.
        set_signal_ends_package(SIGINT, false);
    });
}

uint8_t execute(std::string name, std::string work_folder, const ActionContext& context, bool force,
                const TickWaiter& wait) {
    log_debug("execute() - Begin ");
    // The caller's context stays untouched; the copy is moved into execute_action on the worker
    // thread.
    ActionContext copy = context;
    ctrl_c_task();
    const NamedContext& named = context_for(name);
    log_debug(named.debug_line);
    const uint8_t result = run_with_progress(
        [&] { return execute_action(std::move(work_folder), std::move(copy), named.name, force); },
        std::cout, wait);
    log_debug("execute() - End ");
    return result;
}

uint8_t execute_silent(std::string name, std::string work_folder, bool force,
                       const ActionContext& context) {
    log_debug("execute_silent() - Begin ");
    const uint8_t result = execute_action(std::move(work_folder), context, name, force);
    log_debug("execute_silent() - Execution completed. Return code: " + std::to_string(result));
    log_debug("execute_silent() - End ");
    return result;
}

}  // namespace kp
