// What a plug-in command gets, all built before any fork: after it, the process that starts the
// command may only make async-signal-safe calls, so the words, the environment and the pointer
// arrays execve wants must already exist.
//
// The contract: the first word names a program file inside the folder, started as "./" + that
// word; every other word is one argument, nothing is expanded or unquoted; the environment is the
// package's own with LD_LIBRARY_PATH set to ".".
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kp {

struct ChildPlan {
    std::string folder;
    std::vector<std::string> words;  // words[0] is "./" + the first word
    std::vector<std::string> environment;
    std::vector<char*> argv;  // into `words`, ending with nullptr
    std::vector<char*> envp;  // into `environment`, ending with nullptr

    ChildPlan() = default;
    // The pointers point into the object's own strings: it is never copied or moved.
    ChildPlan(const ChildPlan&) = delete;
    ChildPlan& operator=(const ChildPlan&) = delete;
};

// Fills `plan` for `command_line` run in `folder`; false when the line has no word.
bool make_child_plan(const std::string& command_line, std::string folder, ChildPlan& plan);

}  // namespace kp
