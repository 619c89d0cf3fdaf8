// The yes/no prompt: only the eight answer forms count, anything else asks again, and a closed
// input is a no.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "framework_cli.h"

namespace kp {
namespace {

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

}  // namespace
}  // namespace kp
