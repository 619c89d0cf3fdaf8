// One environment variable set or removed for the lifetime of an object (tests run one at a time
// in a process; the environment is process-wide).
#pragma once

#include <optional>
#include <string>

namespace kp::test {

class ScopedEnvVar {
public:
    // nullopt removes the variable.
    ScopedEnvVar(std::string name, std::optional<std::string> value);
    ~ScopedEnvVar();
    ScopedEnvVar(const ScopedEnvVar&) = delete;
    ScopedEnvVar& operator=(const ScopedEnvVar&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace kp::test
