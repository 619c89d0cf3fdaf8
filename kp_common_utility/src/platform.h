// Every touch of the machine that tests must be able to redirect goes through here.
//
// The product's main installs the real bindings (kp_real_platform) explicitly; tests install
// fakes through platform_testing.h. When nothing was installed, every call fails safely: fixed
// system paths land under "/dev/null/", which cannot be a directory, the executable's path is
// unknown and no command runs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kp {

struct PlatformBindings {
    // Root folder placed before every fixed system path the program names itself
    // ("/var/log/...", "/proc/...", "/sys/...", "/dev/..."). Empty in the product.
    std::function<std::string(std::string_view fixed_path)> system_path;
    // Path of the running executable ("/proc/self/exe" in the product); nullopt when unknown.
    std::function<std::optional<std::string>()> executable_path;
    // Runs a program with an argument list (argv[0] is the program), no shell; returns the
    // wait status as waitpid reports it, or -1 when it could not be started.
    std::function<int(const std::vector<std::string>& argv)> run_program;
};

// Fixed system path as the program must use it, e.g. system_path("/var/log/vesk/").
std::string system_path(std::string_view fixed_path);
std::optional<std::string> executable_path();
int run_program(const std::vector<std::string>& argv);

// Replaces the bindings. Called once by the product's main before any other thread exists;
// tests call it through platform_testing.h.
void install_platform(PlatformBindings bindings);

}  // namespace kp
