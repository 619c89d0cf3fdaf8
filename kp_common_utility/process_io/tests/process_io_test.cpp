// The machine's own child starts and waits, against tiny real children (/bin/sh, grep, cat).
#include "process_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "fd_io.h"
#include "files.h"
#include "scoped_env.h"
#include "stop_latch.h"
#include "temp_dir.h"

namespace {

using kp::UniqueFd;

// A child ended by a signal maps to -1000. No real exit code (0 to 255) can equal it.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000; }

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

// Both ends are close-on-exec, so a child gets an end only through the dup2 that start sets up.
Pipe make_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// Reads until end of file. End of file comes only when every writing end is closed, which is why
// tests reset their own write_end after starting the child.
std::string read_all(int fd) {
    std::string text;
    kp::read_chunks(fd, [&](std::string_view chunk) {
        text.append(chunk);
        return true;
    });
    return text;
}

// The count includes ".", "..", and the directory stream's own descriptor. Only before/after
// counts are compared, so these constants cancel out.
size_t open_descriptors() {
    size_t count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) throw std::runtime_error("/proc/self/fd");
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
    return count;
}

TEST(ProcessRun, GivesTheWaitStatusOrMinusOneWhenNothingStarted) {
    struct Case {
        std::vector<std::string> argv;
        int status;
    };
    // These are raw wait statuses. Exit code n gives n << 8, so "exit 7" gives 1792. Death by
    // SIGTERM gives the signal number in the low bits. A program that cannot be found, or an empty
    // argv, gives -1.
    const Case cases[] = {
        {{"/bin/true"}, 0},
        {{"false"}, 1 << 8},
        {{"/bin/sh", "-c", "exit 7"}, 7 << 8},
        {{"/bin/sh", "-c", "kill -TERM $$"}, SIGTERM},
        {{"/nonexistent/program"}, -1},
        {{"no-such-program-on-path"}, -1},
        {{}, -1},
    };
    const size_t before = open_descriptors();
    for (const auto& c : cases) {
        // back() on an empty vector is undefined, so the empty case is traced with a fixed label.
        SCOPED_TRACE(c.argv.empty() ? "(empty)" : c.argv.back());
        EXPECT_EQ(kp::process::run(c.argv), c.status);
        EXPECT_EQ(kp::process::run_capturing(c.argv, 100, true).status, c.status);
    }
    // Neither runner may leave a pipe end or other descriptor open, including on the runs that
    // fail to start.
    EXPECT_EQ(open_descriptors(), before);
}

TEST(ProcessRun, CaptureKeepsOnlyTheLimitAndDrainsTheRestSoTheChildEnds) {
    struct Case {
        const char* line;
        size_t limit;
        std::string output;
    };
    const Case cases[] = {
        {"printf abc", 10, "abc"},
        {"printf abcdef", 3, "abc"},
        {"printf abc", 0, ""},
        // Far more than a pipe holds: the child would block for ever if the rest were not read,
        // and would be killed by SIGPIPE if the reading end were closed early.
        {"head -c 3000000 /dev/zero | tr '\\0' x; echo done >&2", 5, "xxxxx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        kp::ShellOutput out = kp::process::run_capturing({"/bin/sh", "-c", c.line}, c.limit, true);
        EXPECT_EQ(exit_code(out.status), 0);
        EXPECT_EQ(out.output, c.output);
    }
}

// The child's readlink prints the target of its own descriptor 2. That target is /dev/null when
// quiet, and our standard error otherwise.
TEST(ProcessRun, QuietCaptureSendsStandardErrorToDevNullOtherwiseLeavesOurs) {
    const std::string ours = std::filesystem::read_symlink("/proc/self/fd/2").string();
    // When ours is already /dev/null, the quiet and non-quiet cases cannot be told apart.
    if (ours == "/dev/null") GTEST_SKIP() << "this run's standard error is /dev/null already";
    const std::vector<std::string> argv = {"readlink", "/proc/self/fd/2"};
    EXPECT_EQ(kp::process::run_capturing(argv, 4096, true).output, "/dev/null\n");
    EXPECT_EQ(kp::process::run_capturing(argv, 4096, false).output, ours + "\n");
}

// This process ignores SIGPIPE and blocks a signal, as the product may; no child inherits either.
class ChildSignals : public ::testing::Test {
protected:
    // The mask is set on this thread only. That is enough because the tests spawn from this
    // thread, and a spawned child takes the spawning thread's mask.
    void SetUp() override {
        old_pipe_ = std::signal(SIGPIPE, SIG_IGN);
        sigset_t usr2;
        sigemptyset(&usr2);
        sigaddset(&usr2, SIGUSR2);
        pthread_sigmask(SIG_BLOCK, &usr2, &old_mask_);
    }
    void TearDown() override {
        pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
        std::signal(SIGPIPE, old_pipe_);
    }

    // The child's blocked and ignored signals as grep shows them from its /proc status.
    static void expect_clean(const std::string& status_lines) {
        SCOPED_TRACE(status_lines);
        // Parses the 16 hex digits after "Name:\t". A missing field returns all ones, so both
        // expectations below fail instead of passing by default.
        const auto field = [&](const std::string& name) {
            const size_t at = status_lines.find(name + ":\t");
            if (at == std::string::npos) return ~0ULL;
            return std::stoull(status_lines.substr(at + name.size() + 2, 16), nullptr, 16);
        };
        EXPECT_EQ(field("SigBlk"), 0u);
        // SIGPIPE is signal 13, so it is bit 12 of SigIgn. Other ignored signals are not checked.
        EXPECT_EQ(field("SigIgn") & (1ULL << (SIGPIPE - 1)), 0u);
    }

    // grep reads /proc/self/status, which is therefore the child's own status, not ours.
    const std::vector<std::string> grep_ = {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"};

private:
    sighandler_t old_pipe_ = SIG_DFL;
    sigset_t old_mask_{};
};

TEST_F(ChildSignals, EveryRunnerStartsItsChildWithDefaultSigpipeAndNothingBlocked) {
    expect_clean(kp::process::run_capturing(grep_, 4096, true).output);
    expect_clean(kp::process::run_capturing(grep_, 4096, false).output);

    Pipe out = make_pipe();
    const int pid = kp::process::start({.argv = grep_, .stdout_fd = out.write_end.get()});
    // Our copy of the writing end must be closed, or read_all would never see end of file after
    // grep exits.
    out.write_end.reset();
    ASSERT_GT(pid, 0);
    expect_clean(read_all(out.read_end.get()));
    EXPECT_EQ(exit_code(kp::process::wait(pid)), 0);

    // The shell execs grep in its place, which then shows what the shell was given.
    kp::test::TempDir dir;
    // run does not capture output, so the shell redirects the status into a file in a temporary
    // folder.
    ASSERT_EQ(kp::process::run({"/bin/sh", "-c", "exec grep -E '^Sig(Blk|Ign)' /proc/self/status >" +
                                                     dir / "status"}),
              0);
    expect_clean(kp::test::read_file(dir / "status"));
}

TEST(ProcessStart, PutsTheChildsValuesOverTheEnvironmentAndWiresItsDescriptors) {
    // KP_PROCESS_IO_REPLACED is set in our environment and overridden by the child's value.
    // KP_PROCESS_IO_KEPT passes through unchanged. KP_PROCESS_IO_NEW exists only in the child.
    // Hence the expected "new kept added".
    kp::test::ScopedEnvVar replaced("KP_PROCESS_IO_REPLACED", "old");
    kp::test::ScopedEnvVar kept("KP_PROCESS_IO_KEPT", "kept");
    Pipe in = make_pipe();
    Pipe out = make_pipe();
    ASSERT_TRUE(kp::write_all(in.write_end.get(), "from stdin\n"));
    // The input is written and the writer closed before the start, so cat reads the line and then
    // end of file.
    in.write_end.reset();
    const int pid = kp::process::start(
        {.argv = {"/bin/sh", "-c",
                  "cat; echo \"$KP_PROCESS_IO_REPLACED $KP_PROCESS_IO_KEPT $KP_PROCESS_IO_NEW\""},
         .stdin_fd = in.read_end.get(),
         .stdout_fd = out.write_end.get(),
         .environment = {{"KP_PROCESS_IO_REPLACED", "new"}, {"KP_PROCESS_IO_NEW", "added"}}});
    in.read_end.reset();
    out.write_end.reset();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(read_all(out.read_end.get()), "from stdin\nnew kept added\n");
    EXPECT_EQ(exit_code(kp::process::wait(pid)), 0);
}

TEST(ProcessStart, ADescriptorAlreadyAtZeroBecomesTheChildsStandardInput) {
    // With our standard input closed the next pipe lands on 0; it is close-on-exec, and the
    // child must still get it.
    UniqueFd saved(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3));
    ASSERT_TRUE(saved.valid());
    ::close(STDIN_FILENO);
    Pipe in = make_pipe();
    Pipe out = make_pipe();
    // Only recorded here. It is asserted after stdin is restored, because a failed ASSERT would
    // otherwise leave this process with no standard input.
    const bool landed_on_zero = in.read_end.get() == STDIN_FILENO;
    kp::write_all(in.write_end.get(), "text");
    in.write_end.reset();
    const int pid = kp::process::start(
        {.argv = {"cat"}, .stdin_fd = in.read_end.get(), .stdout_fd = out.write_end.get()});
    out.write_end.reset();
    // Reading a pipe whose child never started would wait for ever on our own open write end's
    // absence of data, so the read is skipped.
    const std::string got = pid > 0 ? read_all(out.read_end.get()) : "";
    const int status = kp::process::wait(pid);
    in.read_end.reset();
    ASSERT_EQ(::dup2(saved.get(), STDIN_FILENO), STDIN_FILENO);
    ASSERT_TRUE(landed_on_zero);
    EXPECT_EQ(got, "text");
    EXPECT_EQ(exit_code(status), 0);
}

TEST(ProcessStart, FailuresSetErrnoAndWaitsNeverReachAnotherChild) {
    errno = 0;
    // The errno value reported by the spawn is passed through: ENOENT for a missing path, EINVAL
    // for an empty argv.
    EXPECT_EQ(kp::process::start({.argv = {"/nonexistent/program"}}), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(kp::process::start({.argv = {}}), -1);
    EXPECT_EQ(errno, EINVAL);

    const int pid = kp::process::start({.argv = {"/bin/sh", "-c", "exit 5"}});
    ASSERT_GT(pid, 0);
    // waitpid with 0, -1 or -pid would reap any child or a process group. wait refuses each with
    // ECHILD, and the exit status 5 below proves none of them reaped the real child.
    for (int other : {0, -1, -pid}) {
        errno = 0;
        EXPECT_EQ(kp::process::wait(other), -1);
        EXPECT_EQ(errno, ECHILD);
    }
    EXPECT_EQ(exit_code(kp::process::wait(pid)), 5);
}

// A handler installed without SA_RESTART, and a thread that signals the waiting one until the
// wait is over: every blocking call of the wait sees EINTR, many times.
class Interrupted : public ::testing::Test {
protected:
    void SetUp() override {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        // No SA_RESTART, so an interrupted blocking call returns EINTR instead of resuming.
        action.sa_flags = 0;
        ::sigaction(SIGUSR1, &action, &old_);
    }
    void TearDown() override { ::sigaction(SIGUSR1, &old_, nullptr); }

    // The waiting thread is signalled every 5 ms until the wait returns. done is set only
    // afterwards, so interruptions continue for the whole wait. The signaller is joined before the
    // captured locals go away.
    void while_interrupted(const std::function<void()>& wait) {
        std::atomic<bool> done{false};
        const pthread_t waiter = ::pthread_self();
        std::thread signaller([&] {
            while (!done) {
                ::pthread_kill(waiter, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        wait();
        done = true;
        signaller.join();
    }

private:
    struct sigaction old_ {};
};

TEST_F(Interrupted, ChildWaitsAndCapturesGoOnToTheChildsEnd) {
    while_interrupted([] {
        const int pid = kp::process::start({.argv = {"/bin/sh", "-c", "sleep 0.3; exit 3"}});
        ASSERT_GT(pid, 0);
        EXPECT_EQ(exit_code(kp::process::wait(pid)), 3);
    });
    while_interrupted([] {
        kp::ShellOutput out =
            kp::process::run_capturing({"/bin/sh", "-c", "sleep 0.3; echo late"}, 100, true);
        EXPECT_EQ(exit_code(out.status), 0);
        EXPECT_EQ(out.output, "late\n");
    });
    while_interrupted([] { EXPECT_EQ(exit_code(kp::process::run({"sleep", "0.3"})), 0); });
}

TEST_F(Interrupted, DescriptorWaitRunsItsFullTimeOrUntilReadable) {
    Pipe quiet = make_pipe();
    while_interrupted([&] {
        short revents = -1;
        const auto start = std::chrono::steady_clock::now();
        // The limit is 0.3 s. About 60 interruptions arrive during it, yet the call must return 0
        // with revents 0 and take at least the full 300 ms.
        EXPECT_EQ(kp::process::poll_readable(quiet.read_end.get(), {0, 300'000'000}, revents), 0);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
        EXPECT_EQ(revents, 0);
    });

    Pipe talking = make_pipe();
    while_interrupted([&] {
        std::thread writer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            kp::write_all(talking.write_end.get(), "x");
        });
        short revents = 0;
        // The byte arrives after about 100 ms, long before the 30 s limit, so the call returns 1.
        EXPECT_EQ(kp::process::poll_readable(talking.read_end.get(), {30, 0}, revents), 1);
        EXPECT_NE(revents & POLLIN, 0);
        writer.join();
    });
}

// The wait that gives up on the run's stop: other signals let it run its full time or until
// readable, as the plain wait; a stop during it ends it at once, and one before it at its start.
TEST_F(Interrupted, ADescriptorWaitUnlessStoppedEndsAtTheStop) {
    struct ClearStop {
        // Clears the latch even when an ASSERT returns early, so later tests do not start out
        // stopped.
        ~ClearStop() { kp::clear_stop_for_tests(); }
    } clear;
    Pipe quiet = make_pipe();
    while_interrupted([&] {
        short revents = -1;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(kp::process::poll_readable_unless_stopped(quiet.read_end.get(), {0, 300'000'000},
                                                           revents),
                  0);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    });
    Pipe talking = make_pipe();
    // Data is already waiting, so the call returns 1 at once.
    kp::write_all(talking.write_end.get(), "x");
    short revents = 0;
    EXPECT_EQ(kp::process::poll_readable_unless_stopped(talking.read_end.get(), {30, 0}, revents),
              1);
    EXPECT_NE(revents & POLLIN, 0);

    while_interrupted([&] {
        std::thread stopper([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // The stop comes from another thread after 100 ms. The 10 s bound only checks that the
            // wait did not run to its 30 s limit.
            kp::request_stop(SIGTERM);
        });
        const auto start = std::chrono::steady_clock::now();
        errno = 0;
        EXPECT_EQ(kp::process::poll_readable_unless_stopped(quiet.read_end.get(), {30, 0}, revents),
                  -1);
        EXPECT_EQ(errno, EINTR);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        stopper.join();
    });
    errno = 0;
    // The stop is still set, so even a readable descriptor gives -1 with EINTR. The latch is
    // checked before ppoll is called.
    EXPECT_EQ(kp::process::poll_readable_unless_stopped(talking.read_end.get(), {30, 0}, revents),
              -1);
    EXPECT_EQ(errno, EINTR);
}

TEST(ProcessPoll, ReportsHangUpAndRefusesABadLimit) {
    Pipe closed = make_pipe();
    closed.write_end.reset();
    short revents = 0;
    // With the only writing end closed, ppoll reports POLLHUP, and the result is 1.
    EXPECT_EQ(kp::process::poll_readable(closed.read_end.get(), {1, 0}, revents), 1);
    EXPECT_NE(revents & POLLHUP, 0);

    revents = -1;
    errno = 0;
    // A tv_nsec of 1'000'000'000 is out of range, so ppoll fails with EINVAL and revents is reset
    // to 0.
    EXPECT_EQ(kp::process::poll_readable(closed.read_end.get(), {0, 1'000'000'000}, revents), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(revents, 0);
}

}  // namespace
