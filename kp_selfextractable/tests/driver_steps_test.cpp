// The drivers' shared steps that need no package.
#include "driver_steps.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace {

TEST(SignalName, NamesTheSignalThatInterruptedTheRun) {
    // Real-time signals are named as an offset from SIGRTMIN, so even SIGRTMAX gets the SIGRTMIN+n
    // form.
    const std::pair<int, std::string> cases[] = {
        {SIGTERM, "SIGTERM"},
        {SIGUSR1, "SIGUSR1"},
        {SIGRTMIN, "SIGRTMIN+0"},
        {SIGRTMIN + 3, "SIGRTMIN+3"},
        {SIGRTMAX, "SIGRTMIN+" + std::to_string(SIGRTMAX - SIGRTMIN)},
    };
    for (const auto& [sig, name] : cases) EXPECT_EQ(kp::signal_name(sig), name) << sig;
}

}  // namespace
