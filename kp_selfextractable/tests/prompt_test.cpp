// The yes/no prompt: only the eight answer forms count, anything else asks again, and a closed
// input is a no.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <sstream>
#include <string>

#include "framework_cli.h"
#include "scoped_stop.h"

namespace kp {
namespace {

// One prompt row: the text fed in, the expected yes or no, the expected answer text, and how many
// "Invalid input." lines it must cause.
struct PromptCase {
    const char* name;
    const char* input;
    bool yes;
    const char* answer;
    int invalid_lines;
};

// Test names from the rows' own names.
struct ParamName {
    template <typename Info>
    std::string operator()(const Info& param_info) const {
        return std::string(param_info.param.name);
    }
};

class Prompt : public ::testing::TestWithParam<PromptCase> {};

// Only the complaints go to out, so its text must be exactly invalid_lines copies of the line and
// nothing else.
TEST_P(Prompt, ReadsUntilAnAnswer) {
    const PromptCase& c = GetParam();
    std::istringstream in(c.input);
    std::ostringstream out;
    const YesNo reply = read_yes_no(in, out);
    EXPECT_EQ(reply.yes, c.yes);
    EXPECT_EQ(reply.text, c.answer);
    std::string expected;
    for (int i = 0; i < c.invalid_lines; ++i) expected += "Invalid input.\n";
    EXPECT_EQ(out.str(), expected);
}

// Only y, Y, yes, Yes, n, N, no and No are accepted. A trailing carriage return is dropped, and a
// last line without a line feed still counts. Upper case, empty lines and blanks around an answer
// each cost one complaint. The end of input answers "no".
INSTANTIATE_TEST_SUITE_P(
    Answers, Prompt,
    ::testing::Values(PromptCase{"y", "y\n", true, "y", 0},
                      PromptCase{"Y", "Y\n", true, "Y", 0},
                      PromptCase{"yes", "yes\n", true, "yes", 0},
                      PromptCase{"Yes_crlf", "Yes\r\n", true, "Yes", 0},
                      PromptCase{"n", "n\n", false, "n", 0},
                      PromptCase{"N", "N\n", false, "N", 0},
                      PromptCase{"no", "no\n", false, "no", 0},
                      PromptCase{"No_last_line", "No", false, "No", 0},
                      PromptCase{"upper_case_asks_again", "YES\nn\n", false, "n", 1},
                      PromptCase{"empty_lines_ask_again", "\n\ny\n", true, "y", 2},
                      PromptCase{"blank_around_asks_again", " y\ny \nyes\n", true, "yes", 2},
                      PromptCase{"closed_input_is_no", "", false, "no", 0},
                      PromptCase{"closed_after_nonsense_is_no", "maybe\n", false, "no", 1}),
    ParamName());

// A stopping run leaves the prompt unanswered, whatever is typed.
TEST(Prompt, EndsUnansweredWhenTheWaitGivesUp) {
    std::istringstream in("y\n");
    std::ostringstream out;
    // The third argument is the wait before each line; returning false at once ends the prompt
    // unanswered, even with a valid "y" waiting in the input.
    const YesNo reply = read_yes_no(in, out, [] { return false; });
    EXPECT_TRUE(reply.stopped);
    EXPECT_FALSE(reply.yes);
    EXPECT_EQ(out.str(), "");
}

// The wait before each line: input (or its end) is ready, a stop ends it, also one that comes
// while it waits on an input nobody writes to.
TEST(ReplyReady, WaitsForInputUntilTheRunStops) {
    struct Case {
        const char* name;
        const char* typed;  // null: the writing end is closed
        bool stop_before;
        bool stop_while_waiting;
        bool ready;
    };
    // A null typed value closes the pipe's writing end, which counts as ready (end of input). An
    // empty string writes nothing, so the wait has only a stop to end it.
    const Case cases[] = {
        {"line typed", "y\n", false, false, true},
        {"input closed", nullptr, false, false, true},
        {"stopped before", "y\n", true, false, false},
        {"stopped while waiting", "", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Keeps the stop requested through ScopedStop::request within this row.
        test::ScopedStop stop;
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        if (c.typed == nullptr) {
            ::close(ends[1]);
            ends[1] = -1;
        } else if (*c.typed != '\0') {
            ASSERT_EQ(::write(ends[1], c.typed, std::strlen(c.typed)),
                      static_cast<ssize_t>(std::strlen(c.typed)));
        }
        if (c.stop_before) test::ScopedStop::request(SIGTERM);
        // reply_ready runs on its own thread, so the test thread can request a stop while it
        // blocks.
        std::future<bool> ready =
            std::async(std::launch::async, [&] { return reply_ready(ends[0]); });
        // The 100 ms check first shows the wait is really blocked; the SIGHUP request must then
        // end it with false.
        if (c.stop_while_waiting) {
            EXPECT_EQ(ready.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
            test::ScopedStop::request(SIGHUP);
        }
        // The 10-second guard writes a line feed if the wait is stuck, so get() below cannot hang
        // the whole test run.
        if (ready.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "the wait did not end";
            (void)::write(ends[1], "\n", 1);
        }
        EXPECT_EQ(ready.get(), c.ready);
        ::close(ends[0]);
        // The writing end is already closed and set to -1 in the row that closes the input.
        if (ends[1] >= 0) ::close(ends[1]);
    }
}

}  // namespace
}  // namespace kp
