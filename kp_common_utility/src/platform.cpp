#include "platform.h"

#include <mutex>
#include <utility>

namespace kp {
namespace {

std::mutex& bindings_mutex() {
    static std::mutex m;
    return m;
}

PlatformBindings& bindings() {
    static PlatformBindings b;
    return b;
}

template <typename F>
F current(F PlatformBindings::*member) {
    std::lock_guard<std::mutex> lock(bindings_mutex());
    return bindings().*member;
}

}  // namespace

std::string system_path(std::string_view fixed_path) {
    auto f = current(&PlatformBindings::system_path);
    if (!f) return "/dev/null" + std::string(fixed_path);
    return f(fixed_path);
}

std::optional<std::string> executable_path() {
    auto f = current(&PlatformBindings::executable_path);
    if (!f) return std::nullopt;
    return f();
}

int run_program(const std::vector<std::string>& argv) {
    auto f = current(&PlatformBindings::run_program);
    if (!f) return -1;
    return f(argv);
}

int run_shell(const std::string& line) {
    auto f = current(&PlatformBindings::run_shell);
    if (!f) return -1;
    return f(line);
}

ShellOutput run_shell_capture(const std::string& line) {
    auto f = current(&PlatformBindings::run_shell_capture);
    if (!f) return ShellOutput{};
    return f(line);
}

std::string system_name() {
    auto f = current(&PlatformBindings::system_name);
    if (!f) return std::string();
    return f();
}

std::chrono::milliseconds sleep_for(std::chrono::milliseconds duration) {
    auto f = current(&PlatformBindings::sleep_for);
    if (!f) return duration;
    return f(duration);
}

int restart_system() {
    auto f = current(&PlatformBindings::restart);
    if (!f) return -1;
    return f();
}

PlatformBindings install_platform(PlatformBindings b) {
    std::lock_guard<std::mutex> lock(bindings_mutex());
    return std::exchange(bindings(), std::move(b));
}

}  // namespace kp
