#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform.h"

namespace kp::test {

// Bindings that fail the running test on every call, naming what was asked. The test main
// installs them before each test, so a test that forgot to fake a platform call never reaches
// the machine.
PlatformBindings forbidding_platform();

// Scoped fake of the machine: fixed system paths under `root`, a chosen executable path and a
// recording command runner. Restores the forbidding bindings when it goes away.
class FakePlatform {
public:
    explicit FakePlatform(std::string root, std::optional<std::string> exe_path = std::nullopt);
    ~FakePlatform();
    FakePlatform(const FakePlatform&) = delete;
    FakePlatform& operator=(const FakePlatform&) = delete;

    // Answer for run_program; by default every command fails the test.
    void on_run(std::function<int(const std::vector<std::string>&)> runner);
    void set_executable_path(std::optional<std::string> path);
    const std::vector<std::vector<std::string>>& commands() const { return commands_; }

private:
    void install();

    std::string root_;
    std::optional<std::string> exe_path_;
    std::function<int(const std::vector<std::string>&)> runner_;
    std::vector<std::vector<std::string>> commands_;
};

}  // namespace kp::test
