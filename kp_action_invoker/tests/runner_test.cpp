// The command runner, run for real on scratch folders of fixture scripts and the fake plug-in:
// what the child gets (argv, folder, environment, descriptors, standard input, the terminal),
// the three return codes, time-outs, large output, left-behind processes and interruptions.
#include "kp_cmd_execute.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fake_plugin.h"
#include "job_control.h"
#include "scratch_folder.h"
#include "text.h"

namespace {

using kp::CmdOutcome;
using kp::run_command_with_timeout;
using kp::test::ScopedEnvVar;
using kp::test::ScopedFakePluginEnv;
using kp::test::ScratchFolders;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Words = std::vector<std::string>;

constexpr milliseconds kShortGrace{300};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class Runner : public ::testing::Test {
protected:
    void SetUp() override { kp::test::install_fake_plugin(dirs.work.str()); }

    CmdOutcome run(const std::string& line, uint64_t timeout = 10) {
        return run_command_with_timeout(line, dirs.work.str(), timeout, kShortGrace);
    }

    ScratchFolders dirs;
};

// ---- what the child gets ----------------------------------------------------------------

TEST_F(Runner, StartsTheFirstWordInTheFolderWithTheOtherWordsAndLibraryPathDot) {
    ScopedEnvVar inherited("LD_LIBRARY_PATH", "/x");
    ScopedFakePluginEnv env("ok", dirs.record_path());
    CmdOutcome out = run("fakeplug inventory -o inv.xml");
    EXPECT_EQ(out.code, kp::CMD_FINISHED);
    EXPECT_EQ(out.status, 0);
    auto calls = dirs.record().calls;
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].program, "./fakeplug");
    EXPECT_EQ(calls[0].args, (Words{"inventory", "-o", "inv.xml"}));
    EXPECT_EQ(calls[0].folder, dirs.folder());
    EXPECT_EQ(calls[0].ld_library_path, ".");
    EXPECT_TRUE(kp::test::file_exists(dirs.work / "inv.xml"));
}

TEST_F(Runner, SetsLibraryPathWhenNoneIsInherited) {
    ScopedEnvVar inherited("LD_LIBRARY_PATH", std::nullopt);
    ScopedFakePluginEnv env("ok", dirs.record_path());
    run("fakeplug uninstall");
    ASSERT_EQ(dirs.record().calls.size(), 1u);
    EXPECT_EQ(dirs.record().calls[0].ld_library_path, ".");
}

struct SplitCase {
    const char* name;
    const char* line;
    Words args;  // after the program
};

class RunnerWords : public Runner, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(RunnerWords, PassesEveryWordUnchangedAsOneArgument) {
    ScopedFakePluginEnv env("ok", dirs.record_path());
    run(GetParam().line);
    auto calls = dirs.record().calls;
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].program, "./fakeplug");
    EXPECT_EQ(calls[0].args, GetParam().args);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, RunnerWords,
    ::testing::Values(
        SplitCase{"UnicodeBlanks", "\t fakeplug\u00A0uninstall  \u3000-f \n", {"uninstall", "-f"}},
        SplitCase{"Quotes", "fakeplug uninstall a|b 'x y'", {"uninstall", "a|b", "'x", "y'"}},
        SplitCase{"ShellCharacters", "fakeplug uninstall > out.txt $HOME *",
                  {"uninstall", ">", "out.txt", "$HOME", "*"}}),
    [](const ::testing::TestParamInfo<SplitCase>& param) { return std::string(param.param.name); });

TEST(SplitCommandWords, SplitsAtUnicodeWhiteSpaceOnlyAndKeepsIllFormedBytesInWords) {
    struct Case {
        std::string line;
        Words words;
    };
    const Case cases[] = {
        {"", {}},
        {" \t\r\n\v\f", {}},
        {"a\xC2\x85" "b\xE1\x9A\x80" "c\xE2\x80\x8A" "d\xE2\x80\xA8" "e\xE2\x80\xAF" "f\xE2\x81\x9F" "g",
         {"a", "b", "c", "d", "e", "f", "g"}},
        // U+200B and U+FEFF are not White_Space.
        {"a\xE2\x80\x8B" "b \xEF\xBB\xBF", {"a\xE2\x80\x8B" "b", "\xEF\xBB\xBF"}},
        // A cut-off U+3000, a lone lead byte and a lone continuation byte stay in their words.
        {"a\xE3\x80 b\xC2 \x80" "c", {"a\xE3\x80", "b\xC2", "\x80" "c"}},
        // An ill-formed lead byte does not hide the white space after it.
        {"a\xE3\xE3\x80\x80" "b", {"a\xE3", "b"}},
    };
    for (const Case& c : cases) EXPECT_EQ(kp::split_command_words(c.line), c.words) << c.line;
}

TEST_F(Runner, TheChildInheritsNoDescriptorButTheFirstThree) {
    int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    ASSERT_GE(leaky, 3);
    dirs.script("lsfd", "#!/bin/sh\nexec ls /proc/self/fd\n");
    CmdOutcome out = run("lsfd");
    ::close(leaky);
    EXPECT_EQ(out.code, kp::CMD_FINISHED);
    // ls itself holds 3, the folder it lists.
    EXPECT_EQ(out.stdout.bytes(), "0\n1\n2\n3\n");
}

TEST_F(Runner, TheChildReadsThePackagesStandardInput) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "hello there\n", 12), 12);
    ::close(fds[1]);
    int saved = ::dup(STDIN_FILENO);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
    {
        ScopedFakePluginEnv env("stdin", dirs.record_path());
        EXPECT_EQ(run("fakeplug uninstall").code, kp::CMD_FINISHED);
    }
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    EXPECT_EQ(dirs.record().stdin_lines, Words{"hello there"});
}

TEST_F(Runner, OutputOnlyOnStandardErrorLeavesStandardOutputEmpty) {
    dirs.script("warn", "#!/bin/sh\necho 'only here' >&2\nexit 5\n");
    CmdOutcome out = run("warn", std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(out.code, kp::CMD_FINISHED);
    EXPECT_EQ(out.status, 0x0500);
    EXPECT_EQ(kp::status_text(out.status), "exit status: 5");
    EXPECT_EQ(out.stdout.bytes(), "");
    EXPECT_EQ(out.stderr.bytes(), "only here\n");
}

// ---- not started -------------------------------------------------------------------------

TEST_F(Runner, ReportsWhatCannotBeStartedAsNotStartedWithStatusOne) {
    dirs.script("noshebang", "echo hi\n");
    dirs.script("notexec", "#!/bin/sh\necho hi\n", 0644);
    struct Case {
        std::string line;
        std::string folder;
    };
    const Case cases[] = {
        {"missing -x", dirs.work.str()},
        {"", dirs.work.str()},
        {" \t\u3000", dirs.work.str()},
        {"fakeplug uninstall", dirs.work / "no-such-folder"},
        {"noshebang", dirs.work.str()},
        {"notexec", dirs.work.str()},
        // The first word is looked up in the folder only: no search path, no shell.
        {"sh -c true", dirs.work.str()},
    };
    for (const Case& c : cases) {
        CmdOutcome out = run_command_with_timeout(c.line, c.folder, 5, kShortGrace);
        EXPECT_EQ(out.code, kp::CMD_NOT_STARTED) << c.line;
        EXPECT_EQ(out.status, 1) << c.line;
        EXPECT_EQ(kp::status_text(out.status), "signal: 1 (SIGHUP)");
        EXPECT_EQ(out.stdout.bytes(), "") << c.line;
        EXPECT_EQ(out.stderr.bytes(), "") << c.line;
    }
}

// ---- time-outs ---------------------------------------------------------------------------

TEST_F(Runner, KillsAtTheTimeOutNotEarlierAndKeepsWhatWasWritten) {
    dirs.script("slow", "#!/bin/sh\necho before\necho err >&2\nexec sleep 30\n");
    const auto start = Clock::now();
    CmdOutcome out = run("slow", 1);
    const double took = seconds_since(start);
    EXPECT_EQ(out.code, kp::CMD_TIMED_OUT);
    EXPECT_EQ(kp::status_text(out.status), "signal: 9 (SIGKILL)");
    EXPECT_EQ(out.stdout.bytes(), "before\n");
    EXPECT_EQ(out.stderr.bytes(), "err\n");
    EXPECT_GE(took, 1.0);
    EXPECT_LT(took, 5.0);
}

TEST_F(Runner, ZeroTimeOutKillsAChildThatHasNotEnded) {
    dirs.script("sleeper", "#!/bin/sh\nexec sleep 30\n");
    const auto start = Clock::now();
    CmdOutcome out = run("sleeper", 0);
    EXPECT_EQ(out.code, kp::CMD_TIMED_OUT);
    EXPECT_EQ(kp::status_text(out.status), "signal: 9 (SIGKILL)");
    EXPECT_LT(seconds_since(start), 1.0);
}

// The parent process id of a process, from /proc; -1 when it is gone.
pid_t parent_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return -1;
    std::istringstream rest(text.substr(text.rfind(')') + 1));
    std::string state;
    long parent = -1;
    rest >> state >> parent;
    return static_cast<pid_t>(parent);
}

// The state letter of a process in /proc ('S', 'T', 'Z' and so on); '\0' once it is gone.
char state_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return '\0';
    const size_t paren = text.rfind(')');
    return paren != std::string::npos && text.size() > paren + 2 ? text[paren + 2] : '\0';
}

bool is_zombie(pid_t pid) { return state_of(pid) == 'Z'; }

// Looks up to `looks` times, `every` apart, whether `holds` holds.
bool eventually(const std::function<bool()>& holds, int looks = 400,
                milliseconds every = milliseconds(25)) {
    for (int i = 0; i < looks; ++i) {
        if (holds()) return true;
        std::this_thread::sleep_for(every);
    }
    return false;
}

bool process_gone(pid_t pid, int looks = 100) {
    return eventually(
        [pid] {
            const char state = state_of(pid);
            return state == '\0' || state == 'Z';
        },
        looks, milliseconds(20));
}

// Waits (bounded) until the process is stopped.
bool wait_stopped(pid_t pid) { return eventually([pid] { return state_of(pid) == 'T'; }); }

// Waits (bounded) until the process runs again: there, and not stopped.
bool wait_running(pid_t pid) {
    return eventually([pid] {
        const char state = state_of(pid);
        return state != '\0' && state != 'T' && state != 't' && state != 'Z';
    });
}

// How long a test waits for a child of its own to stop or end before it takes it for hung.
constexpr std::chrono::seconds kHung{40};

// waitpid(pid, status, options) that gives up after `bound`: the child (and the group it leads)
// is then killed and reaped, and false comes back, so that a fault shows as a failure of its test
// rather than a hang of the suite.
bool waited(pid_t pid, int& status, int options = 0, std::chrono::seconds bound = kHung) {
    const auto until = Clock::now() + bound;
    for (;;) {
        const pid_t got = ::waitpid(pid, &status, options | WNOHANG);
        if (got == pid) return true;
        if (got < 0 && errno != EINTR) return false;
        if (Clock::now() >= until) break;
        std::this_thread::sleep_for(milliseconds(2));
    }
    if (::getpgid(pid) == pid) ::killpg(pid, SIGKILL);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return false;
}

// Forks the package as a job of a shell (this test) of the session, in a process group of its
// own; it exits with what `run` returns.
pid_t fork_job(const std::function<int()>& run) {
    const pid_t package = ::fork();
    if (package == 0) ::_exit(::setpgid(0, 0) == 0 ? run() : 9);
    return package;
}

TEST_F(Runner, TheTimeOutKillsTheWholeProcessGroup) {
    dirs.script("spawner", "#!/bin/sh\nsleep 30 &\necho $! > child.pid\nexec sleep 30\n");
    CmdOutcome out = run("spawner", 1);
    EXPECT_EQ(out.code, kp::CMD_TIMED_OUT);
    std::string text = kp::test::read_file(dirs.work / "child.pid");
    auto pid = kp::parse_unsigned<uint32_t>(text.substr(0, text.find('\n')));
    ASSERT_TRUE(pid.has_value());
    EXPECT_TRUE(process_gone(static_cast<pid_t>(*pid)));
}

// ---- output ------------------------------------------------------------------------------

TEST_F(Runner, OutputBeyondAPipesSizeFinishesWithAllOfIt) {
    ScopedFakePluginEnv env("big", dirs.record_path());
    const auto before = std::distance(std::filesystem::directory_iterator(dirs.work.path()),
                                      std::filesystem::directory_iterator());
    CmdOutcome out = run("fakeplug uninstall", 20);
    EXPECT_EQ(out.code, kp::CMD_FINISHED);
    EXPECT_EQ(out.stdout.bytes(), std::string(1u << 20, 'o'));
    EXPECT_EQ(out.stderr.bytes(), std::string(1u << 20, 'e'));
    // Kept in files of the folder that have no name there.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dirs.work.path()),
                            std::filesystem::directory_iterator()),
              before);
}

TEST_F(Runner, AProcessLeftHoldingTheOutputEndsTheRunWithinTheGrace) {
    CmdOutcome out;
    double took = 0;
    {
        ScopedFakePluginEnv env("orphan", dirs.record_path());
        const auto start = Clock::now();
        out = run("fakeplug uninstall", 20);
        took = seconds_since(start);
    }
    auto orphans = dirs.record().orphans;
    // Not waited for: it runs on, and is not left to the package either (it went on to init
    // with the command's reaper).
    for (pid_t pid : orphans) {
        EXPECT_NE(parent_of(pid), ::getpid());
        EXPECT_FALSE(process_gone(pid, 1));
        ::kill(pid, SIGKILL);  // our own left-behind sleeper
    }
    EXPECT_EQ(out.code, kp::CMD_FINISHED);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(orphans.size(), 1u);
    EXPECT_LT(took, 3.0);
}

// ---- interruptions ----------------------------------------------------------------------

class InterruptingTimer {
public:
    InterruptingTimer() {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: waits return EINTR
        ::sigaction(SIGALRM, &action, &old_);
        itimerval every{{0, 7000}, {0, 7000}};
        ::setitimer(ITIMER_REAL, &every, nullptr);
    }
    ~InterruptingTimer() {
        itimerval off{};
        ::setitimer(ITIMER_REAL, &off, nullptr);
        ::sigaction(SIGALRM, &old_, nullptr);
    }
    InterruptingTimer(const InterruptingTimer&) = delete;
    InterruptingTimer& operator=(const InterruptingTimer&) = delete;

private:
    struct sigaction old_ {};
};

TEST_F(Runner, InterruptedWaitsGoOnWithTheTimeLeft) {
    dirs.script("pause", "#!/bin/sh\nsleep 0.3\necho done\nexit 3\n");
    dirs.script("sleeper", "#!/bin/sh\nexec sleep 30\n");
    InterruptingTimer timer;
    CmdOutcome finished = run("pause", 5);
    EXPECT_EQ(finished.code, kp::CMD_FINISHED);
    EXPECT_EQ(kp::status_text(finished.status), "exit status: 3");
    EXPECT_EQ(finished.stdout.bytes(), "done\n");
    const auto start = Clock::now();
    CmdOutcome killed = run("sleeper", 1);
    EXPECT_EQ(killed.code, kp::CMD_TIMED_OUT);
    EXPECT_GE(seconds_since(start), 1.0);
    EXPECT_LT(seconds_since(start), 5.0);
}

// ---- the package and its command as one job ----------------------------------------------

// Waits (bounded) for a file the command writes once it runs; its first line.
std::string wait_for_line(const std::string& path) {
    for (int i = 0; i < 400; ++i) {
        std::ifstream in(path);
        std::string line;
        if (std::getline(in, line) && !line.empty()) return line;
        std::this_thread::sleep_for(milliseconds(25));
    }
    return "";
}

pid_t pid_in(const std::string& path) {
    auto pid = kp::parse_unsigned<uint32_t>(wait_for_line(path));
    return pid ? static_cast<pid_t>(*pid) : -1;
}

// A command that notes the signals it gets and goes on to its own end once the test has seen
// what it waits for ("release", within 10 s); its process id is in "started" once it runs.
std::string noting_command() {
    return "#!/bin/sh\n"
           "for s in INT QUIT TERM HUP USR1 ALRM; do trap \"echo $s >> got\" $s; done\n"
           "trap 'echo RT >> got' " + std::to_string(SIGRTMIN + 3) + "\n"
           "echo $$ > started\n"
           "i=0\nwhile [ ! -e release ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done\n"
           "echo done >> got\n";
}

enum class Disposition { Default, Handled, Ignored };

struct Relay {
    const char* name;
    int sig;
    Disposition package;  // the package's own disposition of the signal
    const char* got;      // what the command noted
    bool ends_package;    // interrupting_signal() is the signal afterwards
    // Sent to the process between the package and the command as well, as a signal to every
    // process of the package's name or control group is (`killall`, a service's stop).
    bool to_its_reaper_too = false;
    // Both sent by one process that has ended and been reaped before the reaper looks at the
    // signal (a `killall` that has done its work).
    bool from_a_gone_sender = false;
};

void PrintTo(const Relay& relay, std::ostream* os) { *os << relay.name; }

class RunnerRelay : public Runner, public ::testing::WithParamInterface<Relay> {};

// The first processor this process may run on.
int first_allowed_cpu() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
    for (size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) return static_cast<int>(cpu);
    return 0;
}

// Keeps the calling process, and what it starts, on one processor.
bool pin_to(int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<size_t>(cpu), &one);
    return ::sched_setaffinity(0, sizeof one, &one) == 0;
}

// Whether a process may run at a real-time priority here (a container may forbid it).
bool real_time_allowed() {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        sched_param priority{};
        priority.sched_priority = 10;
        ::_exit(::sched_setscheduler(0, SCHED_FIFO, &priority) == 0 ? 0 : 1);
    }
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Sends `sig` to `first`, waits for `between`, and sends it to `last`, from a process that runs at
// a real-time priority on `cpu` and is reaped by its real-time parent before any ordinary process
// of that processor (the package and its reaper, pinned there) can look at the last signal: the
// sender is gone by then. True when it went so.
bool send_from_a_gone_sender(int cpu, pid_t first, const std::function<bool()>& between,
                             pid_t last, int sig) {
    const pid_t parent = ::fork();
    if (parent < 0) return false;
    if (parent == 0) {
        sched_param priority{};
        priority.sched_priority = 10;
        if (!pin_to(cpu) || ::sched_setscheduler(0, SCHED_FIFO, &priority) != 0) ::_exit(2);
        const pid_t sender = ::fork();
        if (sender == 0) {
            ::kill(first, sig);
            if (!between()) ::_exit(4);
            ::kill(last, sig);
            ::_exit(0);
        }
        if (sender < 0 || ::waitpid(sender, nullptr, 0) != sender) ::_exit(3);
        ::_exit(0);
    }
    int status = 0;
    return ::waitpid(parent, &status, 0) == parent && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// In a child process that plays the package: the exit code tells what it saw.
[[noreturn]] void play_package(const std::string& folder, const Relay& relay, int cpu) {
    if (relay.from_a_gone_sender && !pin_to(cpu)) ::_exit(15);
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = relay.package == Disposition::Ignored ? SIG_IGN
                        : relay.package == Disposition::Handled ? +[](int) {}
                                                                 : SIG_DFL;
    ::sigaction(relay.sig, &action, nullptr);
    CmdOutcome out = run_command_with_timeout("noting", folder, 10, kShortGrace);
    if (out.code != kp::CMD_FINISHED || out.status != 0) ::_exit(10);
    if (kp::interrupting_signal() != (relay.ends_package ? relay.sig : 0)) ::_exit(11);
    // One signal, however many ways it came: no "again while it was ending" in the log.
    if (kp::stop_requests() != (relay.ends_package ? 1u : 0u)) ::_exit(13);
    // Once a signal that ends the package came, no further command starts.
    CmdOutcome next = run_command_with_timeout("after", folder, 10, kShortGrace);
    if ((next.code == kp::CMD_NOT_STARTED) != relay.ends_package) ::_exit(12);
    ::_exit(0);
}

TEST_P(RunnerRelay, ASignalToThePackageReachesTheCommandWhichIsWaitedFor) {
    const Relay& relay = GetParam();
    if (relay.from_a_gone_sender && !real_time_allowed())
        GTEST_SKIP() << "real-time priorities are not allowed here";
    dirs.script("noting", noting_command());
    dirs.script("after", "#!/bin/sh\nexit 0\n");
    const int cpu = first_allowed_cpu();
    pid_t package = ::fork();
    ASSERT_GE(package, 0);
    if (package == 0) play_package(dirs.work.str(), relay, cpu);
    const pid_t command = pid_in(dirs.work / "started");
    ASSERT_GT(command, 0);
    const pid_t reaper = parent_of(command);
    if (relay.from_a_gone_sender) {
        // Once the package has taken the first: it then holds no signal the second could merge
        // into.
        const std::string got = dirs.work / "got";
        ASSERT_NE(reaper, package);
        ASSERT_TRUE(send_from_a_gone_sender(
            cpu, package, [&got] { return !wait_for_line(got).empty(); }, reaper, relay.sig));
    } else {
        ::kill(package, relay.sig);
    }
    if (relay.to_its_reaper_too && !relay.from_a_gone_sender) {
        // Once the command has noted the first: a second one would be noted apart.
        ASSERT_FALSE(wait_for_line(dirs.work / "got").empty());
        ASSERT_NE(reaper, package);
        ::kill(reaper, relay.sig);
    }
    // The command ends only once a signal it is to note has come, however long the way round
    // takes; then a repeat it should not note, or a signal it should not note at all, has one
    // second to show up.
    if (std::string_view(relay.got) != "done\n") {
        ASSERT_FALSE(wait_for_line(dirs.work / "got").empty());
    }
    std::this_thread::sleep_for(milliseconds(1000));
    kp::test::write_file(dirs.work / "release", "");
    int status = 0;
    ASSERT_TRUE(waited(package, status));
    EXPECT_EQ(kp::status_text(status), "exit status: 0");
    EXPECT_EQ(kp::test::read_file(dirs.work / "got"), relay.got);
}

INSTANTIATE_TEST_SUITE_P(
    Runner, RunnerRelay,
    ::testing::Values(Relay{"Term", SIGTERM, Disposition::Default, "TERM\ndone\n", true},
                      // Once, and not a second time by way of the reaper.
                      Relay{"TermToThePackageAndItsReaper", SIGTERM, Disposition::Default,
                            "TERM\ndone\n", true, true},
                      // The reaper cannot tell where the sender was and passes it on; the
                      // package knows it for the one it got itself.
                      Relay{"TermToThePackageAndItsReaperFromAGoneSender", SIGTERM,
                            Disposition::Default, "TERM\ndone\n", true, true, true},
                      Relay{"HangupToThePackageAndItsReaperFromAGoneSender", SIGHUP,
                            Disposition::Default, "HUP\ndone\n", true, true, true},
                      Relay{"Hangup", SIGHUP, Disposition::Default, "HUP\ndone\n", true},
                      Relay{"InterruptHandledByThePackage", SIGINT, Disposition::Handled,
                            "INT\ndone\n", false},
                      Relay{"InterruptIgnoredByThePackage", SIGINT, Disposition::Ignored,
                            "done\n", false},
                      // Any other signal that would end the package ends it the same way.
                      Relay{"User1", SIGUSR1, Disposition::Default, "USR1\ndone\n", true},
                      Relay{"RealTime", SIGRTMIN + 3, Disposition::Default, "RT\ndone\n", true},
                      // A timer of the package's own is none of the command's business.
                      Relay{"AlarmHandledByThePackage", SIGALRM, Disposition::Handled, "done\n",
                            false}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// The command's parent is the package's helper that holds the command's processes: a signal the
// command sends its parent (`kill $PPID`, as a plug-in that gives up would) reaches the package as
// it did when the package was the parent, and is relayed back to the command. So does one that a
// process of the command sends and that has ended before the helper looks: the package, its helper
// and the command share one processor, and the command runs at a real-time priority, so that the
// sender has ended and been reaped by then.
struct ParentSignal {
    const char* name;
    const char* send;  // shell text
    bool gone_before_it_is_seen;  // the sender is another process than the command's shell
};

void PrintTo(const ParentSignal& row, std::ostream* os) { *os << row.name; }

class RunnerParentSignal : public Runner, public ::testing::WithParamInterface<ParentSignal> {};

TEST_P(RunnerParentSignal, ASignalTheCommandSendsItsParentReachesThePackage) {
    const ParentSignal& row = GetParam();
    if (row.gone_before_it_is_seen && !real_time_allowed())
        GTEST_SKIP() << "real-time priorities are not allowed here";
    dirs.script("quitter", std::string("#!/bin/sh\ntrap 'echo TERM >> got; exit 3' TERM\n") +
                               (row.gone_before_it_is_seen ? "chrt -f -p 10 $$ || exit 9\n" : "") +
                               row.send +
                               "\ni=0\nwhile [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done\n");
    const int cpu = first_allowed_cpu();
    pid_t package = ::fork();
    ASSERT_GE(package, 0);
    if (package == 0) {
        if (!pin_to(cpu)) ::_exit(12);
        CmdOutcome out = run_command_with_timeout("quitter", dirs.work.str(), 20, kShortGrace);
        if (out.code != kp::CMD_FINISHED) ::_exit(10);
        if (out.status != 0x0300) ::_exit(20 + (out.status >> 8));
        if (kp::stop_requests() != 1) ::_exit(13);
        ::_exit(kp::interrupting_signal() == SIGTERM ? 0 : 11);
    }
    int status = 0;
    ASSERT_TRUE(waited(package, status));
    EXPECT_EQ(kp::status_text(status), "exit status: 0");
    EXPECT_EQ(kp::test::read_file(dirs.work / "got"), "TERM\n");
}

INSTANTIATE_TEST_SUITE_P(Runner, RunnerParentSignal,
                         ::testing::Values(ParentSignal{"ItsShell", "kill -TERM $PPID", false},
                                           ParentSignal{"AProgram", "env kill -TERM $PPID", true},
                                           ParentSignal{"ASubshell", "( kill -TERM $PPID )",
                                                        true}),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

// How the wrapper starts its flasher: as its child in the command's group; in a session of its
// own (`setsid`, away from the terminal's keys), still the wrapper's child; or detached at once
// (`setsid -f`: its parent is gone before any signal comes, while the wrapper sleeps on).
enum class Flasher { Child, Setsid, Detached };

// A wrapper script that starts the flasher and dies of SIGTERM; the flasher ignores the signals
// a job gets during its critical write, notes its process id and, when it gets to its end after
// `tenths` tenths of a second, writes "flashed".
std::string wrapper_of(Flasher shape, int tenths) {
    const std::string flasher =
        "sh -c 'trap \"\" INT QUIT TERM HUP; echo $$ > flasher; i=0; "
        "while [ $i -lt " + std::to_string(tenths) + " ]; do sleep 0.1; i=$((i + 1)); done; "
        "echo flashed > flashed'\n";
    switch (shape) {
        case Flasher::Child:
            return "#!/bin/sh\n" + flasher;
        case Flasher::Setsid:
            return "#!/bin/sh\nsetsid " + flasher;
        case Flasher::Detached:
            return "#!/bin/sh\nsetsid -f " + flasher + "exec sleep 30\n";
    }
    return "";
}

struct EndingRoad {
    const char* name;
    Flasher shape;
    int tenths;        // the flasher's own time
    uint64_t timeout;  // the command's
    int sig;           // sent to the package once the flasher runs, or 0
    uint32_t code;
    bool flashed;
    // An earlier command of the run, ended with 0, left a job that starts a daemon on purpose
    // (an agent restarted once the script has exited) while the wrapper runs: it is none of the
    // wrapper's processes, and runs on after the run.
    bool earlier_daemon = false;
};

// Restarts its agent a moment after it has exited.
constexpr const char* kRestartsItsAgent =
    "#!/bin/sh\n"
    "( sleep 0.3; setsid -f sh -c 'echo $$ > daemon; exec sleep 30' ) >/dev/null 2>&1 &\n"
    "exit 0\n";

void PrintTo(const EndingRoad& road, std::ostream* os) { *os << road.name; }

class RunnerEndingRoad : public Runner, public ::testing::WithParamInterface<EndingRoad> {};

// In a child process that plays the package: once the run is back, nothing of the command is
// left, not even a zombie (the package has no child any more): the lock and the work folder,
// released after the run, outlive the flasher.
[[noreturn]] void run_to_the_end_of_the_command(const std::string& folder, const EndingRoad& road) {
    if (road.earlier_daemon) {
        CmdOutcome earlier = run_command_with_timeout("earlier", folder, 10, kShortGrace);
        if (earlier.code != kp::CMD_FINISHED || earlier.status != 0) ::_exit(14);
    }
    CmdOutcome out = run_command_with_timeout("wrapper", folder, road.timeout, kShortGrace);
    if (out.code != road.code) ::_exit(10);
    if (kp::test::file_exists(folder + "/flashed") != road.flashed) ::_exit(11);
    const pid_t flasher = pid_in(folder + "/flasher");
    if (flasher <= 0 || ::kill(flasher, 0) == 0) ::_exit(12);
    if (::waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD) ::_exit(13);
    ::_exit(0);
}

TEST_P(RunnerEndingRoad, TheRunEndsOnlyWhenNothingOfTheCommandIsLeft) {
    const EndingRoad& road = GetParam();
    dirs.script("wrapper", wrapper_of(road.shape, road.tenths));
    dirs.script("earlier", kRestartsItsAgent);
    const auto start = Clock::now();
    pid_t package = ::fork();
    ASSERT_GE(package, 0);
    if (package == 0) run_to_the_end_of_the_command(dirs.work.str(), road);
    const pid_t flasher = pid_in(dirs.work / "flasher");
    ASSERT_GT(flasher, 0);
    const pid_t daemon = road.earlier_daemon ? pid_in(dirs.work / "daemon") : 0;
    if (road.sig != 0) ::kill(package, road.sig);
    int status = 0;
    ASSERT_TRUE(waited(package, status));
    const double took = seconds_since(start);
    if (::kill(flasher, 0) == 0) ::kill(flasher, SIGKILL);  // escaped a broken package
    EXPECT_EQ(kp::status_text(status), "exit status: 0");
    EXPECT_LT(took, 6.0);
    if (road.earlier_daemon) {
        ASSERT_GT(daemon, 0);
        EXPECT_FALSE(process_gone(daemon, 1)) << "the earlier command's daemon was ended";
        ::kill(daemon, SIGKILL);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runner, RunnerEndingRoad,
    ::testing::Values(
        // The wrapper dies of the relayed signal; the flasher writes on to its end.
        EndingRoad{"SignalToThePackage", Flasher::Child, 10, 10, SIGTERM, kp::CMD_FINISHED, true},
        // The flasher outlives the wrapper: still killed at the time-out, and reaped.
        EndingRoad{"TimeOutAfterTheWrapperDied", Flasher::Child, 100, 2, SIGTERM,
                   kp::CMD_TIMED_OUT, false},
        EndingRoad{"TimeOut", Flasher::Child, 100, 1, 0, kp::CMD_TIMED_OUT, false},
        // Out of the command's group, the flasher gets no relayed signal; it is waited for all
        // the same, and killed at the time-out.
        EndingRoad{"SignalToThePackageWithASetsidFlasher", Flasher::Setsid, 10, 10, SIGTERM,
                   kp::CMD_FINISHED, true},
        EndingRoad{"TimeOutWithASetsidFlasher", Flasher::Setsid, 100, 1, 0, kp::CMD_TIMED_OUT,
                   false},
        EndingRoad{"SignalToThePackageWithADetachedFlasher", Flasher::Detached, 10, 10, SIGTERM,
                   kp::CMD_FINISHED, true},
        EndingRoad{"TimeOutWithADetachedFlasher", Flasher::Detached, 100, 1, 0, kp::CMD_TIMED_OUT,
                   false},
        // What an earlier command left is neither waited for nor killed: the signal ends the run
        // as soon as the wrapper's own flasher is done, long before this command's time-out.
        EndingRoad{"SignalToThePackageAfterAnEarlierCommandsDaemonDetached", Flasher::Child, 10,
                   30, SIGTERM, kp::CMD_FINISHED, true, true},
        EndingRoad{"TimeOutAfterAnEarlierCommandsDaemonDetached", Flasher::Child, 100, 2, 0,
                   kp::CMD_TIMED_OUT, false, true}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// Interrupted, the command dies of the relayed SIGTERM and leaves a detached flasher, which the
// run waits for until the deadline. Meanwhile the pid counter may come round to the command's
// number: a stranger that gets it and leads a group of its own must get neither a second relayed
// signal nor the deadline's kill. Played in a pid namespace of the test's own, where the next
// process id can be chosen.
constexpr const char* kWrapperOfADetachedFlasher =
    "#!/bin/sh\necho $$ > started\n"
    "setsid -f sh -c 'trap \"\" INT QUIT TERM HUP; echo $$ > flasher; exec sleep 30'\n"
    "exec sleep 30\n";

// The stranger: leads a group of its own and notes every signal it gets but SIGKILL.
[[noreturn]] void play_stranger(const std::string& folder) {
    ::setpgid(0, 0);
    static std::string noted;
    noted = folder + "/stranger.got";
    struct sigaction note {};
    note.sa_handler = +[](int) {
        const int fd = ::open(noted.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) ::close(fd);
    };
    sigemptyset(&note.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCONT}) ::sigaction(sig, &note, nullptr);
    kp::test::write_file(folder + "/stranger.ready", "ready\n");
    for (;;) ::pause();
}

// Pid 1 of the new namespace. Exit 0 when the stranger lived through the run untouched.
[[noreturn]] void namespace_with_a_stranger(const std::string& folder) {
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(20);
    if (::mount("proc", "/proc", "proc", 0, nullptr) != 0) ::_exit(21);
    const pid_t package = ::fork();
    if (package < 0) ::_exit(22);
    if (package == 0) {
        CmdOutcome out = run_command_with_timeout("wrapper", folder, 3, kShortGrace);
        ::_exit(out.code == kp::CMD_TIMED_OUT ? 0 : 30);
    }
    const pid_t command = pid_in(folder + "/started");
    if (command <= 0 || pid_in(folder + "/flasher") <= 0) ::_exit(23);
    ::kill(package, SIGTERM);
    if (!process_gone(command, 400)) ::_exit(24);
    // The next process id the kernel gives is the command's, if it is free.
    {
        std::ofstream last("/proc/sys/kernel/ns_last_pid");
        last << command - 1 << std::flush;
        if (!last) ::_exit(30);
    }
    const pid_t stranger = ::fork();
    if (stranger < 0) ::_exit(25);
    if (stranger == 0) play_stranger(folder);
    // Either the stranger got the command's number, or the number was still held for the run.
    if (stranger != command && !is_zombie(command)) ::_exit(31);
    if (wait_for_line(folder + "/stranger.ready").empty()) ::_exit(26);
    ::kill(package, SIGINT);  // relayed to the command's group
    int status = 0;
    if (::waitpid(package, &status, 0) != package) ::_exit(27);
    const bool untouched = ::waitpid(stranger, nullptr, WNOHANG) == 0 &&
                           !kp::test::file_exists(folder + "/stranger.got");
    ::kill(stranger, SIGKILL);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ::_exit(28);
    ::_exit(untouched ? 0 : 29);
}

// Runs `first` as pid 1 of a new pid namespace (with `more` namespaces of its own, such as
// CLONE_NEWNS); the status it ends with (the whole namespace ends with it).
int status_in_a_pid_namespace(int more, const std::function<void()>& first) {
    const pid_t outer = ::fork();
    if (outer < 0) return -1;
    if (outer == 0) {
        if (::unshare(CLONE_NEWPID | more) != 0) ::_exit(10);
        const pid_t pid = ::fork();
        if (pid < 0) ::_exit(11);
        if (pid == 0) {
            first();
            ::_exit(0);
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 12);
    }
    int status = 0;
    while (::waitpid(outer, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

TEST_F(Runner, AGroupNumberTheCommandNoLongerHoldsGetsNoSignal) {
    dirs.script("wrapper", kWrapperOfADetachedFlasher);
    const int status = status_in_a_pid_namespace(
        CLONE_NEWNS, [this] { namespace_with_a_stranger(dirs.work.str()); });
    EXPECT_EQ(kp::status_text(status), "exit status: 0");
}

// Where the reaper cannot tell its children (here a pid namespace whose /proc is still the
// outer one, which numbers every process otherwise), an interrupted run still ends as soon as
// nothing of the command is left, not at its time-out.
TEST_F(Runner, WithoutAListOfChildrenAnInterruptedRunEndsWithItsCommand) {
    dirs.script("sleeper", "#!/bin/sh\necho $$ > started\nexec sleep 30\n");
    const std::string folder = dirs.work.str();
    const int status = status_in_a_pid_namespace(0, [&folder] {
        const pid_t package = ::fork();
        if (package == 0) {
            CmdOutcome out = run_command_with_timeout("sleeper", folder, 30, kShortGrace);
            ::_exit(out.code == kp::CMD_FINISHED ? 0 : 20);
        }
        if (wait_for_line(folder + "/started").empty()) ::_exit(21);
        const auto signalled = Clock::now();
        ::kill(package, SIGTERM);
        int ended = 0;
        if (::waitpid(package, &ended, 0) != package) ::_exit(22);
        if (seconds_since(signalled) > 5.0) ::_exit(23);
        ::_exit(WIFEXITED(ended) ? WEXITSTATUS(ended) : 24);
    });
    EXPECT_EQ(kp::status_text(status), "exit status: 0");
}

// The package as the first process of a pid namespace without a /proc of its own (`unshare
// --pid --fork` under the host's /proc), its reaper the second and the command the third: there
// the host's /proc shows a "3" whose parent is "2", neither of them the package's. Interrupted,
// it waits for the flasher the command detached (the namespace's processes die with its first),
// and the flasher's file is whole. The flasher's number is taken far above those of the host's
// kernel threads, lest the host's /proc show one of them under it.
TEST_F(Runner, AsTheFirstProcessOfAPidNamespaceUnderTheHostsProcItWaitsForTheFlasher) {
    dirs.script("wrapper",
                "#!/bin/sh\n"
                "echo 30000 > /proc/sys/kernel/ns_last_pid\n"
                "setsid -f sh -c 'trap \"\" INT QUIT TERM HUP; echo $$ > flasher; i=0; "
                "while [ $i -lt 20 ]; do echo $i >> image.part; sleep 0.05; i=$((i + 1)); done; "
                "mv image.part image'\n"
                "exec sleep 30\n");
    const std::string folder = dirs.work.str();
    const pid_t outer = ::fork();
    ASSERT_GE(outer, 0);
    if (outer == 0) {
        if (::unshare(CLONE_NEWPID) != 0) ::_exit(10);
        const pid_t package = ::fork();
        if (package < 0) ::_exit(11);
        if (package == 0) {
            CmdOutcome out = run_command_with_timeout("wrapper", folder, 30, kShortGrace);
            if (out.code != kp::CMD_FINISHED) ::_exit(20);
            ::_exit(kp::interrupting_signal() == SIGTERM ? 0 : 21);
        }
        if (wait_for_line(folder + "/flasher").empty()) ::_exit(12);
        ::kill(package, SIGTERM);
        int status = 0;
        if (::waitpid(package, &status, 0) != package) ::_exit(13);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 14);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(outer, &status, 0), outer);
    EXPECT_EQ(kp::status_text(status), "exit status: 0");
    std::string whole;
    for (int i = 0; i < 20; ++i) whole += std::to_string(i) + "\n";
    EXPECT_EQ(kp::test::read_file(dirs.work / "image"), whole);
}

// A package killed with SIGKILL cannot end its command: the kernel does it for the package, so
// that no flasher goes on unsupervised once the lock is gone.
TEST_F(Runner, ACommandDoesNotOutliveAPackageKilledOnTheSpot) {
    dirs.script("long", "#!/bin/sh\necho $$ > started\nexec sleep 30\n");
    // The orphaned command comes to this test process, which reaps it.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    pid_t package = ::fork();
    ASSERT_GE(package, 0);
    if (package == 0) {
        (void)run_command_with_timeout("long", dirs.work.str(), 60, kShortGrace);
        ::_exit(0);
    }
    const pid_t command = pid_in(dirs.work / "started");
    ::kill(package, SIGKILL);
    ::waitpid(package, nullptr, 0);
    // What the package had between itself and the command goes as well, a moment later.
    for (int i = 0; i < 400 && command > 0 && parent_of(command) != ::getpid(); ++i)
        std::this_thread::sleep_for(milliseconds(10));
    int status = 0;
    const pid_t reaped = command > 0 ? ::waitpid(command, &status, 0) : -1;
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    ASSERT_EQ(reaped, command);
    EXPECT_EQ(kp::status_text(status), "signal: 9 (SIGKILL)");
}

// A stop the job was asked for (Ctrl-Z, a SIGTSTP to the package) stops the package too, and the
// time both spend stopped is not counted against the command's time-out. Any other stop of the
// command leaves the package running and the time-out counting: a wrapper that does not watch
// stops would never show the package stopped, nor continue it. In an orphaned process group
// nobody would ever continue the package: there a Ctrl-Z is dropped, as the system drops it for
// a process of such a group.
enum class StopBy { CtrlZ, StopSignal, OwnStop, ReaperStop };

struct StopRoad {
    const char* name;
    bool orphaned;
    // SIGTSTP to the package, SIGSTOP to the command, the command's own SIGSTOP, or SIGSTOP to
    // the process between the package and the command
    StopBy by;
    uint32_t code;
    bool package_stops;
    // In seconds: room for the test to act before it; a row whose command stays stopped waits
    // all of it, and the Ctrl-Z row stays stopped for longer.
    unsigned timeout;
};

void PrintTo(const StopRoad& road, std::ostream* os) { *os << road.name; }

// Commands that are to stop with their job run under bash. dash starts each program with vfork,
// and a stop that reaches the new process before its exec leaves dash blocked behind it in the
// kernel, never stopped itself (as in any job of a shell), so that the job never stops whole.
constexpr const char* kStoppableShell = "#!/bin/bash\n";

// Until the test has done what it does to the job ("acted"), the command goes on however long
// that takes (at most 10 s), so that its end never overtakes the stop on a busy machine.
constexpr const char* kUntilActed =
    "i=0\nwhile [ ! -e acted ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done\n";

// How long a key that is to stop nothing has to stop something all the same before the test
// lets the job end. Nothing shows that it was dropped, so there is nothing to wait for; a wrong
// stop that comes later goes unseen, but a sound package never fails for it.
constexpr milliseconds kRoomToStop{300};

class RunnerStop : public Runner, public ::testing::WithParamInterface<StopRoad> {};

TEST_P(RunnerStop, OnlyAStopTheJobWasAskedForStopsThePackage) {
    const StopRoad& road = GetParam();
    dirs.script("pausing", std::string(kStoppableShell) + "echo $$ > started\n" +
                               (road.by == StopBy::OwnStop ? "kill -s STOP $$\n" : kUntilActed) +
                               "echo done\n");
    pid_t package = ::fork();
    ASSERT_GE(package, 0);
    if (package == 0) {
        // A job of a shell (this test) of the same session, or a session of its own whose
        // leader's parent is elsewhere.
        if (road.orphaned ? ::setsid() < 0 : ::setpgid(0, 0) != 0) ::_exit(9);
        CmdOutcome out =
            run_command_with_timeout("pausing", dirs.work.str(), road.timeout, kShortGrace);
        if (out.code != road.code) ::_exit(10);
        ::_exit(out.code == kp::CMD_TIMED_OUT || out.stdout.bytes() == "done\n" ? 0 : 11);
    }
    const pid_t command = pid_in(dirs.work / "started");
    ASSERT_GT(command, 0);
    const std::string acted = dirs.work / "acted";
    if (road.by == StopBy::CtrlZ) {
        ASSERT_EQ(::kill(package, SIGTSTP), 0);
        if (!road.package_stops) {
            std::this_thread::sleep_for(kRoomToStop);
            kp::test::write_file(acted, "");
        }
    }
    if (road.by == StopBy::StopSignal) {
        ASSERT_EQ(::killpg(command, SIGSTOP), 0);
        kp::test::write_file(acted, "");
    }
    if (road.by == StopBy::ReaperStop) {
        const pid_t reaper = parent_of(command);
        ASSERT_NE(reaper, package);
        ASSERT_EQ(parent_of(reaper), package);
        ASSERT_EQ(::kill(reaper, SIGSTOP), 0);
        kp::test::write_file(acted, "");
    }
    int status = 0;
    ASSERT_TRUE(waited(package, status, WUNTRACED));
    if (road.package_stops) {
        ASSERT_TRUE(WIFSTOPPED(status)) << kp::status_text(status);
        EXPECT_TRUE(wait_stopped(command));
        kp::test::write_file(acted, "");
        // Longer than the time-out.
        std::this_thread::sleep_for(std::chrono::seconds(road.timeout) + milliseconds(500));
        ::kill(package, SIGCONT);
        ASSERT_TRUE(waited(package, status));
    } else if (WIFSTOPPED(status)) {  // stopped for good: nobody else ends them
        ::killpg(command, SIGKILL);
        ::kill(package, SIGKILL);
        ::waitpid(package, nullptr, 0);
    }
    EXPECT_EQ(kp::status_text(status), "exit status: 0");
}

INSTANTIATE_TEST_SUITE_P(
    Runner, RunnerStop,
    ::testing::Values(
        StopRoad{"CtrlZToAJobOfAShell", false, StopBy::CtrlZ, kp::CMD_FINISHED, true, 3},
        StopRoad{"StopOfTheCommandInAJobOfAShell", false, StopBy::StopSignal, kp::CMD_TIMED_OUT,
                 false, 3},
        StopRoad{"OwnStopOfTheCommandInAJobOfAShell", false, StopBy::OwnStop, kp::CMD_TIMED_OUT,
                 false, 1},
        StopRoad{"OrphanedGroup", true, StopBy::StopSignal, kp::CMD_TIMED_OUT, false, 3},
        StopRoad{"CtrlZInAnOrphanedGroup", true, StopBy::CtrlZ, kp::CMD_FINISHED, false, 5},
        // The package's own helper, stopped by someone, never holds the run.
        StopRoad{"StopOfTheCommandsReaper", false, StopBy::ReaperStop, kp::CMD_FINISHED, false,
                 5}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// A plug-in that ends when it is asked to stop (it catches SIGTSTP and exits): the job was asked
// to stop, and the package stops all the same once it knows the plug-in has ended.
TEST_F(Runner, AStopThatEndsThePlugInStillStopsThePackage) {
    // It waits for its sleeper with the shell's own wait, which the trap ends at once.
    dirs.script("quitter", "#!/bin/bash\nsleep 10 &\ntrap 'kill $!; exit 0' TSTP\n"
                           "echo $$ > started\nwait $!\nexit 3\n");
    const pid_t package = fork_job([this] {
        CmdOutcome out = run_command_with_timeout("quitter", dirs.work.str(), 10, kShortGrace);
        return out.code == kp::CMD_FINISHED && out.status == 0 ? 0 : 10;
    });
    ASSERT_GE(package, 0);
    ASSERT_GT(pid_in(dirs.work / "started"), 0);
    ::kill(package, SIGTSTP);
    int status = 0;
    ASSERT_TRUE(waited(package, status, WUNTRACED));
    EXPECT_TRUE(WIFSTOPPED(status)) << kp::status_text(status);
    if (WIFSTOPPED(status)) {
        ::kill(package, SIGCONT);
        ASSERT_TRUE(waited(package, status));
    }
    EXPECT_EQ(kp::status_text(status), "exit status: 0");
}

// Interrupted, the command (a wrapper) has died and the package waits for the flasher it left.
// A Ctrl-Z then stops that flasher when it is still in the command's group: the package stops with
// it, so that the shell sees its job stopped, and `fg` brings both back (a flasher stopped behind
// a running package would be waited for until the time-out and killed in the middle of its
// write). A flasher in a session of its own does not get the key: nothing of the job stops, and
// neither does the package. The key comes once the wrapper is gone, or together with the
// interrupt, so that it is relayed before the package can know the wrapper has ended. The flasher
// runs under bash (kStoppableShell).
struct SuspendWhileWaited {
    const char* name;
    const char* start;  // how the wrapper starts its flasher: "" or "setsid -f "
    bool with_the_interrupt;
    bool package_stops;
};

void PrintTo(const SuspendWhileWaited& road, std::ostream* os) { *os << road.name; }

class RunnerSuspendWhileWaited : public Runner,
                                 public ::testing::WithParamInterface<SuspendWhileWaited> {};

TEST_P(RunnerSuspendWhileWaited, TheSuspendKeyStopsThePackageOnlyWithWhatItStops) {
    const SuspendWhileWaited& road = GetParam();
    dirs.script("wrapper",
                std::string("#!/bin/sh\necho $$ > started\n") + road.start +
                    "bash -c 'trap \"\" INT QUIT TERM HUP; echo $$ > flasher; i=0; "
                    "while [ ! -e release ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done; "
                    "echo flashed > flashed'\nexec sleep 30\n");
    const pid_t package = fork_job([this] {
        CmdOutcome out = run_command_with_timeout("wrapper", dirs.work.str(), 6, kShortGrace);
        if (out.code != kp::CMD_FINISHED) return 10;
        return kp::test::file_exists(dirs.work / "flashed") ? 0 : 11;
    });
    ASSERT_GE(package, 0);
    const pid_t wrapper = pid_in(dirs.work / "started");
    const pid_t flasher = pid_in(dirs.work / "flasher");
    ASSERT_GT(flasher, 0);
    ASSERT_GT(wrapper, 0);
    ::kill(package, SIGTERM);
    // Ended (its reaper keeps it a zombie until the run is done): the rest of the command is what
    // the package waits for now.
    if (!road.with_the_interrupt) {
        ASSERT_TRUE(process_gone(wrapper, 400));
    }
    ::kill(package, SIGTSTP);
    // The flasher runs until the test lets it end ("release", within 10 s): once the package is
    // seen stopped, or a moment after a key that is to stop nothing.
    const std::string release = dirs.work / "release";
    if (!road.package_stops) {
        std::this_thread::sleep_for(kRoomToStop);
        kp::test::write_file(release, "");
    }
    int status = 0;
    ASSERT_TRUE(waited(package, status, WUNTRACED));
    EXPECT_EQ(WIFSTOPPED(status), road.package_stops) << kp::status_text(status);
    if (WIFSTOPPED(status)) {
        EXPECT_TRUE(wait_stopped(flasher));
        kp::test::write_file(release, "");
        std::this_thread::sleep_for(milliseconds(300));
        ::kill(package, SIGCONT);
        ASSERT_TRUE(waited(package, status));
    }
    EXPECT_EQ(kp::status_text(status), "exit status: 0");
}

INSTANTIATE_TEST_SUITE_P(
    Runner, RunnerSuspendWhileWaited,
    ::testing::Values(
        SuspendWhileWaited{"FlasherInTheCommandsGroup", "", false, true},
        SuspendWhileWaited{"FlasherInTheCommandsGroupWithTheInterrupt", "", true, true},
        SuspendWhileWaited{"FlasherInASessionOfItsOwn", "setsid -f ", false, false},
        SuspendWhileWaited{"FlasherInASessionOfItsOwnWithTheInterrupt", "setsid -f ", true,
                           false}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// A Ctrl-Z that comes while a command is being started reaches the new process too, as long as it
// is still in the package's group: it must not stop it before its exec, in a group of its own
// that nobody would continue while the package waits for the exec. Keys typed all along (the
// package leads a session of its own: nobody could continue it, so they are dropped) while the
// package starts one command after another: every run ends.
TEST_F(Runner, SuspendKeysWhileCommandsAreStartedNeverHoldTheRun) {
    dirs.script("quick", "#!/bin/sh\nexit 0\n");
    pid_t package = ::fork();
    ASSERT_GE(package, 0);
    if (package == 0) {
        if (::setsid() < 0) ::_exit(9);
        for (int i = 0; i < 40; ++i) {
            CmdOutcome out = run_command_with_timeout("quick", dirs.work.str(), 10, kShortGrace);
            if (out.code != kp::CMD_FINISHED || out.status != 0) ::_exit(10);
        }
        ::_exit(0);
    }
    const auto until = Clock::now() + std::chrono::seconds(30);
    int status = 0;
    pid_t ended = 0;
    while ((ended = ::waitpid(package, &status, WNOHANG)) == 0 && Clock::now() < until) {
        ::kill(-package, SIGTSTP);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (ended == 0) {  // held for ever by a command stopped before its exec
        ::kill(-package, SIGKILL);
        ::waitpid(package, &status, 0);
        FAIL() << "the run never ended";
    }
    EXPECT_EQ(kp::status_text(status), "exit status: 0");
}

// A Ctrl-Z that comes once the command has ended but before the run has put the package's own
// dispositions back is not lost: the package stops as the key asked. A continuation that came
// after it as well ends that stop, as it ends a relayed one.
TEST(JobSignals, AStopThatCameAfterTheLastRelayStopsThePackageUnlessContinued) {
    for (const bool continued : {false, true}) {
        const pid_t package = fork_job([continued] {
            kp::JobSignals signals;
            ::raise(SIGTSTP);
            if (continued) ::raise(SIGCONT);
            return 0;
        });
        ASSERT_GE(package, 0);
        int status = 0;
        ASSERT_TRUE(waited(package, status, WUNTRACED));
        EXPECT_EQ(WIFSTOPPED(status), !continued) << kp::status_text(status);
        if (WIFSTOPPED(status)) {
            ::kill(package, SIGCONT);
            ASSERT_TRUE(waited(package, status));
        }
        EXPECT_EQ(kp::status_text(status), "exit status: 0") << continued;
    }
}

// A handler on another thread may still hold the wake descriptor it loaded when a run ends: the
// descriptor is never closed, so no file opened meanwhile can take its number and get the
// handler's byte. The next run waits on the same pipe, emptied of what came in between.
TEST(JobSignals, AWakeDescriptorIsNeverClosedAndComesBackEmpty) {
    int fd = -1;
    struct stat first {};
    {
        kp::JobSignals signals;
        fd = signals.wake_fd();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::fstat(fd, &first), 0);
        ::raise(SIGCONT);
    }
    const int opened = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_NE(opened, fd);
    ::close(opened);
    struct stat later {};
    ASSERT_EQ(::fstat(fd, &later), 0);
    EXPECT_EQ(later.st_ino, first.st_ino);
    kp::JobSignals next;
    EXPECT_EQ(next.wake_fd(), fd);
    pollfd wake{next.wake_fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&wake, 1, 0), 0);
}

// Under a /proc of another pid namespace nothing is read: a group is taken for one with a live
// process, and the package for one a shell can continue, as where /proc cannot be read at all.
// Played by the second process of a namespace under the host's /proc, whose "1" is the host's
// first process, in another session, and with a group number nobody holds there.
TEST(JobSignals, AProcOfAnotherPidNamespaceIsNotRead) {
    pid_t unheld = 0;
    for (pid_t n = 32767; n > 300 && unheld == 0; --n)
        if (!kp::group_has_live_process(n)) unheld = n;
    ASSERT_GT(unheld, 0);
    const int status = status_in_a_pid_namespace(0, [unheld] {
        const pid_t second = ::fork();
        if (second == 0) {
            if (!kp::group_has_live_process(unheld)) ::_exit(20);
            ::_exit(kp::shell_can_resume_package() ? 0 : 21);
        }
        int ended = 0;
        if (second < 0 || ::waitpid(second, &ended, 0) != second) ::_exit(22);
        ::_exit(WIFEXITED(ended) ? WEXITSTATUS(ended) : 23);
    });
    EXPECT_EQ(kp::status_text(status), "exit status: 0");
}

// ---- the terminal ------------------------------------------------------------------------

// A new pseudo-terminal: its master side, open here (-1 when none could be made), and the path of
// its other side in `slave`.
int open_terminal(std::string& slave) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) return -1;
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        ::close(master);
        return -1;
    }
    slave = ::ptsname(master);
    return master;
}

// Waits (bounded) until `pid`'s group holds the terminal (seen from its master side).
bool wait_foreground(int master, pid_t pid) {
    for (int i = 0; i < 400; ++i) {
        if (::tcgetpgrp(master) == pid) return true;
        std::this_thread::sleep_for(milliseconds(25));
    }
    return false;
}

// Waits (bounded) until `reader` reads the terminal: its group holds it and the reader has been
// continued. A key typed before (the reader still stopped for terminal input) would leave its
// signal pending, and the continuation that follows drops a pending stop.
bool wait_reading(int master, pid_t reader) {
    return wait_foreground(master, reader) && wait_running(reader);
}

void type(int master, std::string_view keys) {
    ASSERT_EQ(::write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
}

// What a road does on the terminal while the package runs the command "reader" (which writes
// its process id to "started" first).
struct OnTheTerminal {
    int master;
    pid_t package;
    pid_t reader;
    const ScratchFolders& dirs;
};

// The reader reads a line and shows it.
constexpr const char* kReader =
    "#!/bin/sh\necho $$ > started\nIFS= read -r line\necho \"got $line\"\n";

// The reader reads a line, shows it and dies of `sig`, which it sends itself.
std::string dying_reader(const char* sig) {
    return std::string("#!/bin/sh\necho $$ > started\nIFS= read -r line\necho \"got $line\"\n"
                       "kill -s ") + sig + " $$\n";
}

// "echo" or "-echo" as the `stty -a` written to `path` (waited for) shows it; "" without either.
std::string echo_mode(const std::string& path) {
    if (wait_for_line(path).empty()) return "";
    std::string text = " " + kp::test::read_file(path) + " ";
    std::replace_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == ';'; }, ' ');
    if (text.find(" -echo ") != std::string::npos) return "-echo";
    if (text.find(" echo ") != std::string::npos) return "echo";
    return "";
}

// Types a line once the reader holds the terminal.
void type_hello(const OnTheTerminal& t) {
    ASSERT_TRUE(wait_foreground(t.master, t.reader));
    type(t.master, "hello\n");
}

struct TerminalRoad {
    const char* name;
    bool interactive;  // the package handles SIGINT itself: Ctrl-C is meant for the command
    std::string reader;
    std::function<void(const OnTheTerminal&)> act;
    uint32_t code;
    const char* out;     // the reader's output, when it is checked
    int interrupted_by;  // interrupting_signal() afterwards
};

// In a child process of its own: a new session whose controlling terminal is a pseudo-terminal,
// so that this process holds the terminal in the foreground (and its process group is orphaned:
// no shell could continue it). Exit 0 when the run went as the road wants and the terminal is the
// package's afterwards, echoing what is typed.
[[noreturn]] void run_on_a_terminal(const std::string& folder, const std::string& slave,
                                    const TerminalRoad& road) {
    if (::setsid() < 0) ::_exit(10);
    int tty = ::open(slave.c_str(), O_RDWR);
    if (tty < 0 || ::dup2(tty, STDIN_FILENO) < 0) ::_exit(11);
    if (::tcgetpgrp(STDIN_FILENO) != ::getpgrp()) ::_exit(12);
    const rlimit no_core{0, 0};  // a plug-in ended by the quit key leaves no core behind
    ::setrlimit(RLIMIT_CORE, &no_core);
    if (road.interactive) {
        struct sigaction action {};
        sigemptyset(&action.sa_mask);
        action.sa_handler = +[](int) {};
        ::sigaction(SIGINT, &action, nullptr);
    }
    CmdOutcome out = run_command_with_timeout("reader", folder, 5, kShortGrace);
    if (out.code != road.code) ::_exit(13);
    if (road.out != nullptr && out.stdout.bytes() != road.out) ::_exit(14);
    if (kp::interrupting_signal() != road.interrupted_by) ::_exit(15);
    if (::tcgetpgrp(STDIN_FILENO) != ::getpgrp()) ::_exit(16);
    termios modes{};
    if (::tcgetattr(STDIN_FILENO, &modes) != 0 || (modes.c_lflag & ECHO) == 0) ::_exit(17);
    ::_exit(0);
}

void PrintTo(const TerminalRoad& road, std::ostream* os) { *os << road.name; }

class RunnerTerminal : public Runner, public ::testing::WithParamInterface<TerminalRoad> {};

TEST_P(RunnerTerminal, APlugInThatReadsTheTerminal) {
    const TerminalRoad& road = GetParam();
    dirs.script("reader", road.reader);
    std::string slave;
    const int master = open_terminal(slave);
    ASSERT_GE(master, 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) run_on_a_terminal(dirs.work.str(), slave, road);
    const pid_t reader = pid_in(dirs.work / "started");
    EXPECT_GT(reader, 0);
    if (reader > 0) road.act(OnTheTerminal{master, pid, reader, dirs});
    int status = 0;
    ASSERT_TRUE(waited(pid, status));
    ::close(master);
    EXPECT_EQ(kp::status_text(status), "exit status: 0");
}

INSTANTIATE_TEST_SUITE_P(
    Runner, RunnerTerminal,
    ::testing::Values(
        // The interactive road hands the terminal to a plug-in that reads it.
        TerminalRoad{"Interactive", true, kReader, type_hello, kp::CMD_FINISHED, "got hello\n", 0},
        // A silent run keeps it while Ctrl-C would end the package: the reader waits stopped,
        // and the key, which reaches only the terminal's foreground group, reaches the package.
        TerminalRoad{"Silent", false, kReader,
                     [](const OnTheTerminal& on) {
                         EXPECT_TRUE(wait_stopped(on.reader));
                         type(on.master, "hello\n\003");
                     },
                     kp::CMD_FINISHED, nullptr, SIGINT},
        // Ctrl-Z while the plug-in holds the terminal reaches the plug-in alone; no shell could
        // continue a package that leads its own session, so the stop is dropped.
        TerminalRoad{"SuspendKeyInASessionOfItsOwn", true, kReader,
                     [](const OnTheTerminal& on) {
                         ASSERT_TRUE(wait_reading(on.master, on.reader));
                         type(on.master, "\032");
                         std::this_thread::sleep_for(milliseconds(300));
                         type(on.master, "hello\n");
                     },
                     kp::CMD_FINISHED, "got hello\n", 0},
        // Only the signals the terminal sends its foreground group are the package's; any other
        // death of the plug-in is its own result.
        TerminalRoad{"QuitKey", true, kReader,
                     [](const OnTheTerminal& on) {
                         ASSERT_TRUE(wait_reading(on.master, on.reader));
                         type(on.master, "\034");
                     },
                     kp::CMD_FINISHED, "", SIGQUIT},
        TerminalRoad{"OwnAlarm", true, dying_reader("ALRM"), type_hello, kp::CMD_FINISHED,
                     "got hello\n", 0},
        TerminalRoad{"OwnTerm", true, dying_reader("TERM"), type_hello, kp::CMD_FINISHED,
                     "got hello\n", 0},
        TerminalRoad{"OwnHangUpOnALiveTerminal", true, dying_reader("HUP"), type_hello,
                     kp::CMD_FINISHED, "got hello\n", 0},
        // A plug-in ended by Ctrl-C after it turned echo off: the package's prompts that follow
        // echo again.
        TerminalRoad{"EchoOffThenCtrlC", true,
                     "#!/bin/sh\necho $$ > started\nIFS= read -r first\nstty -echo\n"
                     "stty -a > during\necho ready > ready\nIFS= read -r line\n",
                     [](const OnTheTerminal& on) {
                         type_hello(on);
                         ASSERT_FALSE(wait_for_line(on.dirs.work / "ready").empty());
                         EXPECT_EQ(echo_mode(on.dirs.work / "during"), "-echo");
                         type(on.master, "\003");
                     },
                     kp::CMD_FINISHED, nullptr, 0},
        // Stopped after it turned echo off: the package takes the terminal back with its modes,
        // as a shell does; continued, the plug-in sees them.
        TerminalRoad{"EchoOffThenStopped", true,
                     "#!/bin/sh\necho $$ > started\nIFS= read -r first\nstty -echo\n"
                     "echo stopping > stopping\nkill -s STOP $$\nstty -a > after\n",
                     [](const OnTheTerminal& on) {
                         type_hello(on);
                         ASSERT_FALSE(wait_for_line(on.dirs.work / "stopping").empty());
                         ASSERT_TRUE(wait_stopped(on.reader));
                         ASSERT_TRUE(wait_foreground(on.master, on.package));
                         ::kill(on.reader, SIGCONT);
                         EXPECT_EQ(echo_mode(on.dirs.work / "after"), "echo");
                     },
                     kp::CMD_FINISHED, "", 0}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// A job of a shell stopped while the package runs a plug-in: by the suspend key typed while the
// plug-in holds the terminal, which reaches the plug-in alone (the whole job then stops as the key
// would have stopped it: a wrapper script that starts the package and watches no stops too, so
// that the shell sees its job stopped), or by a SIGTSTP to the job (`kill -TSTP %1`). However soon
// the job is continued, even as the package is about to stop itself, the package runs on with it
// and continues its plug-in (with the terminal, where it had it): a package left stopped behind a
// continued job would hang its shell for ever.
enum class StoppedBy { Key, Signal };

// By a person's `fg` a moment after the shell saw the job stopped; by a shell or supervisor that
// continues the job as soon as it sees it stopped; from the package at the last moment before it
// stops itself (the whole job, as `fg` does); by `kill -CONT %1` right after the stop.
enum class ContinuedBy { LaterFg, FgAtOnce, AsThePackageStops, ContRightAfter };

struct Continuation {
    const char* name;
    StoppedBy stop;
    ContinuedBy cont;
};

void PrintTo(const Continuation& row, std::ostream* os) { *os << row.name; }

// On the signal's road the plug-in runs until it has been continued (at most 10 s); under bash,
// as kStoppableShell says.
constexpr const char* kResumable =
    "#!/bin/bash\ntrap 'echo > resumed' CONT\necho $$ > started\n"
    "i=0\nwhile [ ! -e resumed ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done\n"
    "if [ -e resumed ]; then echo resumed; fi\n";

// Where the package notes that it continued its job at the last moment.
std::string g_continued_note;

void continue_the_job_as_the_package_stops() {
    ::killpg(::getpgrp(), SIGCONT);
    kp::test::write_file(g_continued_note, "continued\n");
}

// The package, in the wrapper's group: exit 0 when the plug-in ran to its end as the row wants
// and the terminal is the package's again.
[[noreturn]] void play_wrapped_package(const std::string& folder, const Continuation& row) {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = +[](int) {};
    ::sigaction(SIGINT, &action, nullptr);  // the interactive road
    if (row.cont == ContinuedBy::AsThePackageStops) {
        g_continued_note = folder + "/continued";
        kp::set_own_stop_hook_for_tests(continue_the_job_as_the_package_stops);
    }
    const bool key = row.stop == StoppedBy::Key;
    CmdOutcome out = run_command_with_timeout(key ? "reader" : "resumable", folder, 15, kShortGrace);
    if (out.code != kp::CMD_FINISHED) ::_exit(21);
    if (out.stdout.bytes() != (key ? "got hello\n" : "resumed\n")) ::_exit(22);
    if (::tcgetpgrp(STDIN_FILENO) != ::getpgrp()) ::_exit(23);
    if (row.cont == ContinuedBy::AsThePackageStops &&
        !kp::test::file_exists(folder + "/continued"))
        ::_exit(24);
    ::_exit(0);
}

// In a child process of its own, the shell: a session with a pseudo-terminal, whose foreground job
// is the wrapper (a process group of its own, its process id in "job") that starts the package
// and waits for it. Where the row has the shell continue the job, it does so as `fg` does (the
// terminal to the job, then SIGCONT) and notes "continued". Exit 0 when the job then ended with 0;
// 15 when it was to be seen stopped and never was; 18 when it did not end within 20 s.
[[noreturn]] void shell_with_a_wrapped_package(const std::string& folder, const std::string& slave,
                                               const Continuation& row) {
    if (::setsid() < 0) ::_exit(10);
    const int tty = ::open(slave.c_str(), O_RDWR);
    if (tty < 0 || ::dup2(tty, STDIN_FILENO) < 0) ::_exit(11);
    sigset_t ttou;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &ttou, nullptr);  // the shell hands the terminal from the background
    int go[2];
    if (::pipe(go) != 0) ::_exit(12);
    const pid_t wrapper = ::fork();
    if (wrapper < 0) ::_exit(13);
    if (wrapper == 0) {
        ::setpgid(0, 0);
        char byte = 0;
        if (::read(go[0], &byte, 1) != 1) ::_exit(20);
        pthread_sigmask(SIG_UNBLOCK, &ttou, nullptr);
        const pid_t package = ::fork();
        if (package == 0) play_wrapped_package(folder, row);
        int status = 0;
        while (::waitpid(package, &status, 0) < 0 && errno == EINTR) {
        }
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 25);
    }
    ::setpgid(wrapper, wrapper);
    if (::tcsetpgrp(STDIN_FILENO, wrapper) != 0) ::_exit(14);
    kp::test::write_file(folder + "/job", std::to_string(wrapper) + "\n");
    if (::write(go[1], "g", 1) != 1) ::_exit(14);
    const bool fg = row.cont == ContinuedBy::LaterFg || row.cont == ContinuedBy::FgAtOnce;
    bool seen_stopped = false;
    int status = 0;
    const auto until = Clock::now() + std::chrono::seconds(20);
    for (;;) {
        const pid_t r = ::waitpid(wrapper, &status, WUNTRACED | WNOHANG);
        if (r == wrapper && !WIFSTOPPED(status)) break;
        if (r == wrapper) {
            seen_stopped = true;
            if (!fg) continue;
            if (row.cont == ContinuedBy::LaterFg) std::this_thread::sleep_for(milliseconds(300));
            ::tcsetpgrp(STDIN_FILENO, wrapper);
            ::killpg(wrapper, SIGCONT);
            kp::test::write_file(folder + "/continued", "continued\n");
            continue;
        }
        if (Clock::now() > until) {
            ::killpg(wrapper, SIGKILL);
            ::_exit(row.cont == ContinuedBy::LaterFg && !seen_stopped ? 15 : 18);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (row.cont == ContinuedBy::LaterFg && !seen_stopped) ::_exit(15);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 17);
}

class RunnerContinuation : public Runner, public ::testing::WithParamInterface<Continuation> {};

TEST_P(RunnerContinuation, TheJobContinuedAtAnyMomentOfItsStopRunsOnWhole) {
    const Continuation& row = GetParam();
    dirs.script("reader", kReader);
    dirs.script("resumable", kResumable);
    std::string slave;
    const int master = open_terminal(slave);
    ASSERT_GE(master, 0);
    pid_t shell = ::fork();
    ASSERT_GE(shell, 0);
    if (shell == 0) shell_with_a_wrapped_package(dirs.work.str(), slave, row);
    const pid_t command = pid_in(dirs.work / "started");
    EXPECT_GT(command, 0);
    if (command > 0 && row.stop == StoppedBy::Key && wait_reading(master, command)) {
        type(master, "\032");
        // Back with the job's continuation, the plug-in gets the terminal again.
        if (!wait_for_line(dirs.work / "continued").empty() && wait_reading(master, command))
            type(master, "hello\n");
    }
    const pid_t job = pid_in(dirs.work / "job");
    if (command > 0 && row.stop == StoppedBy::Signal && job > 0) {
        ::killpg(job, SIGTSTP);
        if (row.cont == ContinuedBy::ContRightAfter) ::killpg(job, SIGCONT);
    }
    int status = 0;
    ASSERT_TRUE(waited(shell, status));
    ::close(master);
    EXPECT_EQ(kp::status_text(status), "exit status: 0");
}

INSTANTIATE_TEST_SUITE_P(
    Runner, RunnerContinuation,
    ::testing::Values(
        Continuation{"SuspendKeyThenFgLater", StoppedBy::Key, ContinuedBy::LaterFg},
        Continuation{"SuspendKeyThenFgAtOnce", StoppedBy::Key, ContinuedBy::FgAtOnce},
        Continuation{"SuspendKeyThenContinuedAsThePackageStops", StoppedBy::Key,
                     ContinuedBy::AsThePackageStops},
        Continuation{"StopSignalThenFgAtOnce", StoppedBy::Signal, ContinuedBy::FgAtOnce},
        Continuation{"StopSignalThenContinuedAsThePackageStops", StoppedBy::Signal,
                     ContinuedBy::AsThePackageStops},
        Continuation{"StopSignalThenContinueRightAfter", StoppedBy::Signal,
                     ContinuedBy::ContRightAfter}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// ---- the status text ---------------------------------------------------------------------

TEST(StatusText, NamesEveryFormOfAWaitStatus) {
    const std::pair<int, std::string> cases[] = {
        {0x0500, "exit status: 5"},
        {0, "exit status: 0"},
        {0xff00, "exit status: 255"},
        {9, "signal: 9 (SIGKILL)"},
        {1, "signal: 1 (SIGHUP)"},
        {0x8b, "signal: 11 (SIGSEGV) (core dumped)"},
        {0x137f, "stopped (not terminated) by signal: 19 (SIGSTOP)"},
        {0xffff, "continued (WIFCONTINUED)"},
        {0xff, "unrecognised wait status: 255 0xff"},
    };
    for (const auto& [status, text] : cases) EXPECT_EQ(kp::status_text(status), text) << status;
}

}  // namespace
