// The interactive driver: option checks, the informational commands, and one interactive
// update with its prompts.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

#include "cmd_args.h"

namespace kp {

// The internal result code of the run; silent runs are handed to the silent driver.
uint8_t launch_start_screen_cli(const CmdArgs& args);

// One answer to a yes/no prompt, read line by line from `in`: "Y", "Yes", "y", "yes" or "N",
// "No", "n", "no" (one trailing line feed, then one carriage return, removed); anything else
// writes "Invalid input." to `out` and reads again. End of input or a read error answers no:
// a closed input must not keep the question going. Before each line `line_ready`, when given,
// waits for it; false there ends the prompt unanswered (the run is stopping).
struct YesNo {
    bool yes = false;
    std::string text;  // the answer as typed; "no" at end of input
    bool stopped = false;  // no answer: the run is stopping
};
YesNo read_yes_no(std::istream& in, std::ostream& out,
                  const std::function<bool()>& line_ready = {});

// Waits until `fd` has input (or its end) to read; false, without waiting, once the run is asked
// to stop (kp::stop_requested) before that.
bool reply_ready(int fd);

}  // namespace kp
