// The interactive driver: option checks, the informational commands, and one interactive
// update with its prompts.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "cmd_args.h"

namespace kp {

// The internal result code of the run; silent runs are handed to the silent driver.
uint8_t launch_start_screen_cli(const CmdArgs& args);

// One answer to a yes/no prompt, read line by line from `in`: "Y", "Yes", "y", "yes" or "N",
// "No", "n", "no" (one trailing line feed, then one carriage return, removed); anything else
// writes "Invalid input." to `out` and reads again. End of input or a read error answers no:
// a closed input must not keep the question going.
struct YesNo {
    bool yes = false;
    std::string text;  // the answer as typed; "no" at end of input
};
YesNo read_yes_no(std::istream& in, std::ostream& out);

}  // namespace kp
