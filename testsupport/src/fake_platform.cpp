#include "fake_platform.h"

#include <gtest/gtest.h>

#include <utility>

namespace kp::test {
namespace {

std::string joined(const std::vector<std::string>& argv) {
    std::string s;
    for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
    return s;
}

}  // namespace

PlatformBindings forbidding_platform() {
    PlatformBindings b;
    b.system_path = [](std::string_view p) {
        ADD_FAILURE() << "un-faked platform call: system path " << p;
        return "/dev/null" + std::string(p);
    };
    b.executable_path = []() -> std::optional<std::string> {
        ADD_FAILURE() << "un-faked platform call: path of the running executable";
        return std::nullopt;
    };
    b.run_program = [](const std::vector<std::string>& argv) {
        ADD_FAILURE() << "un-faked platform call: command " << joined(argv);
        return -1;
    };
    return b;
}

FakePlatform::FakePlatform(std::string root, std::optional<std::string> exe_path)
    : root_(std::move(root)), exe_path_(std::move(exe_path)) {
    install();
}

FakePlatform::~FakePlatform() { install_platform(forbidding_platform()); }

void FakePlatform::on_run(std::function<int(const std::vector<std::string>&)> runner) {
    runner_ = std::move(runner);
}

void FakePlatform::set_executable_path(std::optional<std::string> path) {
    exe_path_ = std::move(path);
}

void FakePlatform::install() {
    PlatformBindings b;
    b.system_path = [this](std::string_view p) { return root_ + std::string(p); };
    b.executable_path = [this] { return exe_path_; };
    b.run_program = [this](const std::vector<std::string>& argv) {
        commands_.push_back(argv);
        if (!runner_) {
            ADD_FAILURE() << "un-faked platform call: command " << joined(argv);
            return -1;
        }
        return runner_(argv);
    };
    install_platform(std::move(b));
}

}  // namespace kp::test
