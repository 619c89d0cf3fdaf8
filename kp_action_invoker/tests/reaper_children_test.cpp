// How a command's reaper finds its children: the kernel's list and the scan of /proc each find
// exactly the children, and neither is taken when it does not name the command.
#include "reaper_children.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {

using Look = bool (*)(pid_t, pid_t, kp::ChildVisitor, void*);

void note(void* context, pid_t child) { static_cast<std::vector<pid_t>*>(context)->push_back(child); }

// In a process of its own with three children: 0 when `look` finds exactly them, and refuses to
// speak for a process that is not its child.
[[noreturn]] void play_reaper(Look look) {
    std::vector<pid_t> children;
    for (int i = 0; i < 3; ++i) {
        const pid_t child = ::fork();
        if (child < 0) ::_exit(20);
        if (child == 0) {
            for (;;) ::pause();
        }
        children.push_back(child);
    }
    std::vector<pid_t> seen;
    const bool told = look(::getpid(), children[1], note, &seen);
    std::vector<pid_t> ignored;
    const bool told_for_a_stranger = look(::getpid(), ::getppid(), note, &ignored);
    for (pid_t child : children) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    if (!told) ::_exit(10);
    if (seen != children) ::_exit(11);
    ::_exit(told_for_a_stranger ? 12 : 0);
}

TEST(ReaperChildren, FindExactlyTheChildrenAndOnlyInAListThatNamesTheCommand) {
    const std::pair<const char*, Look> ways[] = {{"list", kp::look_at_children},
                                                 {"scan", kp::scan_for_children}};
    for (const auto& [name, look] : ways) {
        const pid_t reaper = ::fork();
        ASSERT_GE(reaper, 0);
        if (reaper == 0) play_reaper(look);
        int status = 0;
        ASSERT_EQ(::waitpid(reaper, &status, 0), reaper);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << ": " << status;
    }
}

}  // namespace
