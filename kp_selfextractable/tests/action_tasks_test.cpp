// The fronts that run one action: progress dots while it runs, the name handed to the action,
// and an interrupt key that no longer ends the package once an interactive action has started.
#include "action_tasks.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "action_fixture.h"
#include "package_documents.h"

namespace {

using Lines = std::vector<std::string>;

// A waiter of simulated ticks: the action finishes half-way through tick `finish_at`.
class TickScript {
public:
    explicit TickScript(int finish_at) : finish_at_(finish_at) {}

    uint8_t action(uint8_t result) {
        std::unique_lock<std::mutex> lock(mutex_);
        released_.wait(lock, [this] { return release_; });
        return result;
    }
    bool wait(const std::future<uint8_t>& result) {
        if (++ticks_ == finish_at_) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                release_ = true;
            }
            released_.notify_all();
            result.wait();
        }
        return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
    int ticks() const { return ticks_; }

private:
    int finish_at_;
    int ticks_ = 0;
    std::mutex mutex_;
    std::condition_variable released_;
    bool release_ = false;
};

TEST(ActionTasks, ADotAtOnceAndOnePerTickThenADotAndALineFeed) {
    struct Case {
        const char* what;
        int finish_at;  // tick during which the action ends
        std::string dots;
    };
    const Case cases[] = {
        {"3.5 ticks", 4, ".....\n"},
        {"half a tick", 1, "..\n"},
    };
    for (const Case& c : cases) {
        TickScript script(c.finish_at);
        std::ostringstream out;
        const uint8_t result = kp::run_with_progress([&] { return script.action(173); }, out,
                                                     [&](const auto& f) { return script.wait(f); });
        EXPECT_EQ(result, 173) << c.what;
        EXPECT_EQ(out.str(), c.dots) << c.what;
        EXPECT_EQ(script.ticks(), c.finish_at) << c.what;
    }
}

TEST(ActionTasks, AnActionThatThrowsGivesFailureAndAFailedOutputDoesNotStopTheRun) {
    std::ostringstream out;
    out.setstate(std::ios::badbit);
    const uint8_t result =
        kp::run_with_progress([]() -> uint8_t { throw std::runtime_error("boom"); }, out,
                              [](const std::future<uint8_t>& f) { return kp::wait_one_second(f); });
    EXPECT_EQ(result, 1);
}

class ActionTasksRun : public kp::test::ActionTest {};

TEST_F(ActionTasksRun, InteractiveFrontNamesTheContextAndForcesWhatItIsTold) {
    struct Case {
        const char* name;
        bool force;
        const char* line;
        const char* mode;
        Lines args;
    };
    const Case cases[] = {
        {"Inventory",
         false,
         "execute() - Context type is inventory ",
         "inventory",
         {"inventory", "-o", "inv.xml"}},
        {"UnInstall", true, "execute() - Context type is uninstall ", "uninstall", {"uninstall"}},
        {"PreInstall",
         true,
         "execute() - Context type is PreInstall ",
         "preinstall",
         {"preinstall"}},
        {"PostInstall",
         true,
         "execute() - Context type is PostInstall ",
         "postinstall",
         {"postinstall"}},
        {"Execution",
         true,
         "execute() - Context type is execution ",
         "update",
         {"update", "-f", "-o", "update.xml"}},
        {"Update",
         false,
         "execute() - Context type is execution ",
         "update",
         {"update", "-o", "update.xml"}},
        {"preinstall",
         true,
         "execute() - Context type is execution ",
         "update",
         {"update", "-f", "-o", "update.xml"}},
    };
    scenario("ok");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kp::test::ScopedTestLogger own_logger;
        own_logger.logger().set_temp_dir(work());
        std::filesystem::remove(record_path());
        EXPECT_EQ(kp::execute(c.name, work(), context, c.force), 0);
        const auto calls = record().calls;
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].mode, c.mode);
        EXPECT_EQ(calls[0].args, c.args);
        const Lines entries = own_logger.debug_entries();
        ASSERT_GE(entries.size(), 5u);
        EXPECT_EQ(entries[0], "execute() - Begin ");
        EXPECT_EQ(entries[1], c.line);
        EXPECT_EQ(entries[entries.size() - 2], "execute() - Action completed");
        EXPECT_EQ(entries.back(), "execute() - End ");
    }
}

TEST_F(ActionTasksRun, SilentFrontHandsTheNameOnAndLogsTheResult) {
    scenario("upd_reboot");
    testing::internal::CaptureStdout();
    EXPECT_EQ(kp::execute_silent("Update", work(), false, context), 2);
    EXPECT_EQ(kp::execute_silent("PreInstall", work(), false, context), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const auto calls = record().calls;
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].mode, "update");
    EXPECT_EQ(calls[1].mode, "preinstall");
    EXPECT_TRUE(logged_in_order(
        {"execute_silent() - Begin ", "execute_action() - Context type is Execution",
         "execute_silent() - Execution completed. Return code: 2", "execute_silent() - End ",
         "execute_silent() - Begin ", "execute_action() - Context type is PreInstall",
         "execute_silent() - Execution completed. Return code: 0"}));
}

// In a child process of its own: the interrupt handler stays for the rest of the process.
TEST_F(ActionTasksRun, InterruptDuringAnInteractiveActionNeitherStopsItNorThePackage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string config = kp::test::fake_plugin_pie_config();
    config = kp::test::replace_once(config, "fakeplug update -f -o update.xml", "interrupting");
    kp::test::write_file(in_work("PIEConfig.xml"), config);
    // The plug-in interrupts the package that started it, notes the interrupt the package
    // passes on to it, then does its update. It waits for the interrupt to come back (for at
    // most 10 s) rather than for a fixed moment: on a busy machine the way round can take
    // longer than any such moment, and the interrupt would then end the update instead.
    kp::test::write_file(in_work("interrupting"),
                         "#!/bin/sh\ntrap 'echo INT > got_int' INT\nkill -INT $PPID\n"
                         "i=0\nwhile [ ! -e got_int ] && [ $i -lt 200 ]; do sleep 0.05; "
                         "i=$((i + 1)); done\n"
                         "./fakeplug update -o update.xml\nexit 2\n");
    ::chmod(in_work("interrupting").c_str(), 0755);
    scenario("ok");
    EXPECT_EXIT(
        {
            const uint8_t result = kp::execute("Execution", work(), context, true);
            ::raise(SIGINT);  // a later interrupt, between actions
            const bool relayed = kp::test::file_exists(in_work("got_int"));
            std::_Exit(result == 2 && record().calls.size() == 1 && relayed ? 42 : 1);
        },
        ::testing::ExitedWithCode(42), "");
}

}  // namespace
