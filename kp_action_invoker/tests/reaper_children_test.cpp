// How a command's reaper finds its children: the kernel's list and the scan of /proc each find
// exactly the children, and neither is taken when it does not name the command; where a process
// stands to it; and whether /proc is of its own pid namespace.
#include "reaper_children.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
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

// Where a process stands to the caller: the reaper passes on what a process below it sent, and
// what one it cannot place sent (it has ended), but not what one known to be elsewhere sent.
TEST(ReaperChildren, TellsWhetherAProcessIsBelowElsewhereOrUnknown) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            for (;;) ::pause();
        }
        (void)!::write(ready[1], &grandchild, sizeof grandchild);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    pid_t grandchild = -1;
    ASSERT_EQ(::read(ready[0], &grandchild, sizeof grandchild),
              static_cast<ssize_t>(sizeof grandchild));
    ::close(ready[0]);
    const pid_t self = ::getpid();
    EXPECT_EQ(kp::kinship(self, self), kp::Kinship::Below);
    EXPECT_EQ(kp::kinship(child, self), kp::Kinship::Below);
    EXPECT_EQ(kp::kinship(grandchild, self), kp::Kinship::Below);
    EXPECT_EQ(kp::kinship(::getppid(), self), kp::Kinship::Outside);
    EXPECT_EQ(kp::kinship(1, self), kp::Kinship::Outside);
    EXPECT_EQ(kp::kinship(grandchild, child), kp::Kinship::Below);
    EXPECT_EQ(kp::kinship(self, child), kp::Kinship::Outside);
    ::kill(grandchild, SIGKILL);
    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    // Gone and reaped: nothing tells where it was.
    EXPECT_EQ(kp::kinship(child, self), kp::Kinship::Unknown);
}

// 0 when proc_is_own_namespace() says `own`, in the first process of a new pid namespace that
// mounts a /proc of its own or keeps the outer one.
int own_namespace_seen_in_a_new_one(bool mount_own) {
    const pid_t outer = ::fork();
    if (outer < 0) return -1;
    if (outer == 0) {
        if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(10);
        const pid_t first = ::fork();
        if (first == 0) {
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(11);
            if (mount_own && ::mount("proc", "/proc", "proc", 0, nullptr) != 0) ::_exit(12);
            ::_exit(kp::proc_is_own_namespace() == mount_own ? 0 : 13);
        }
        int status = 0;
        if (first < 0 || ::waitpid(first, &status, 0) != first) ::_exit(14);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 15);
    }
    int status = 0;
    if (::waitpid(outer, &status, 0) != outer) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool set_last_pid(int last) {
    const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string text = std::to_string(last);
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

int status_of(pid_t child) {
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return 90;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 91;
}

// Pid 1 of namespace B, inside namespace A whose /proc is mounted: once A's next number is 200,
// makes B's next number 200 too, and exits 0 when the process that gets it, in 2,000
// supplementary groups (its NSpid line far into its status file), is not told its /proc is its
// own: "/proc/self" names its own number, and only the NSpid line tells otherwise.
[[noreturn]] void first_of_b(int go) {
    char byte = 0;
    if (::read(go, &byte, 1) != 1) ::_exit(30);
    if (!set_last_pid(199)) ::_exit(31);
    const pid_t same = ::fork();
    if (same == 0) {
        std::vector<gid_t> groups;
        for (gid_t g = 0; g < 2000; ++g) groups.push_back(20000 + g);
        if (::setgroups(groups.size(), groups.data()) != 0) ::_exit(32);
        if (::getpid() != 200) ::_exit(33);
        ::_exit(kp::proc_is_own_namespace() ? 34 : 0);
    }
    ::_exit(status_of(same));
}

int own_namespace_under_a_proc_that_gives_it_the_same_number() {
    const pid_t outer = ::fork();
    if (outer == 0) {
        if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(20);
        const pid_t first_of_a = ::fork();
        if (first_of_a == 0) {
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(21);
            if (::mount("proc", "/proc", "proc", 0, nullptr) != 0) ::_exit(22);
            int go[2];
            if (::pipe(go) != 0 || ::unshare(CLONE_NEWPID) != 0) ::_exit(23);
            const pid_t b = ::fork();
            if (b == 0) {
                ::close(go[1]);
                first_of_b(go[0]);
            }
            ::close(go[0]);
            if (!set_last_pid(199) || ::write(go[1], "x", 1) != 1) ::_exit(24);
            ::_exit(status_of(b));
        }
        ::_exit(status_of(first_of_a));
    }
    return status_of(outer);
}

TEST(ReaperChildren, ReadsOnlyAProcOfItsOwnPidNamespace) {
    EXPECT_TRUE(kp::proc_is_own_namespace());
    if (::geteuid() != 0) GTEST_SKIP() << "pid namespaces need root";
    EXPECT_EQ(own_namespace_seen_in_a_new_one(false), 0) << "under the outer /proc";
    EXPECT_EQ(own_namespace_seen_in_a_new_one(true), 0) << "under a /proc of its own";
    if (::access("/proc/sys/kernel/ns_last_pid", W_OK) != 0)
        GTEST_SKIP() << "this kernel cannot choose the next process id";
    EXPECT_EQ(own_namespace_under_a_proc_that_gives_it_the_same_number(), 0);
}

}  // namespace
