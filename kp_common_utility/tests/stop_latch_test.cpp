// The run-wide stop latch: which signals it takes over, what a caught signal does, and that the
// package's own pauses give up once a stop is asked for. Handlers are installed in child
// processes, so that the test process keeps its own dispositions.
#include "stop_latch.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_platform.h"
#include "platform.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Runs `body` in a child process; its exit code (0: every check held, else the failed check's
// number) or 100 + the signal that ended it.
int in_child(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) ::_exit(body());
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

void own_handler(int) {}

struct sigaction disposition(int sig) {
    struct sigaction action {};
    ::sigaction(sig, nullptr, &action);
    return action;
}

TEST(StopLatch, TakesOverOnlyTheEndingSignalsLeftAtTheirDefault) {
    EXPECT_EQ(in_child([] {
                  ::signal(SIGHUP, SIG_IGN);
                  ::signal(SIGUSR1, own_handler);
                  kp::install_stop_latch();
                  if (!kp::is_package_handler(disposition(SIGTERM))) return 1;
                  if (!kp::is_package_handler(disposition(SIGRTMIN + 2))) return 2;
                  if (disposition(SIGHUP).sa_handler != SIG_IGN) return 3;
                  if (disposition(SIGUSR1).sa_handler != own_handler) return 4;
                  // Faults, stops and the harmless ones are left as they were (a sanitizer
                  // catches the faults itself).
                  for (int sig : {SIGSEGV, SIGABRT, SIGTSTP, SIGCONT, SIGCHLD, SIGWINCH})
                      if (kp::is_package_handler(disposition(sig))) return 5;
                  if (kp::signal_ends_package(SIGHUP) || kp::signal_ends_package(SIGUSR1))
                      return 6;
                  return kp::signal_ends_package(SIGINT) ? 0 : 7;
              }),
              0);
}

TEST(StopLatch, ACaughtSignalOnlyRecordsTheStopAndTheFirstOneStays) {
    EXPECT_EQ(in_child([] {
                  kp::install_stop_latch();
                  if (kp::stop_requested() || readable(kp::stop_fd())) return 1;
                  ::raise(SIGTERM);
                  ::raise(SIGQUIT);  // a second one while ending: counted, not the stop
                  if (kp::stop_signal() != SIGTERM) return 2;
                  if (kp::stop_requests() != 2) return 3;
                  // The stop descriptor stays readable for every later wait.
                  if (!readable(kp::stop_fd()) || !readable(kp::stop_fd())) return 4;
                  return kp::signal_count(SIGQUIT) == 1 ? 0 : 5;
              }),
              0);
}

TEST(StopLatch, APauseGivesUpWhenASignalComesFromAnotherThread) {
    EXPECT_EQ(in_child([] {
                  kp::install_stop_latch();
                  std::thread sender([] {
                      std::this_thread::sleep_for(milliseconds(100));
                      ::kill(::getpid(), SIGHUP);
                  });
                  const auto start = Clock::now();
                  const milliseconds left = kp::sleep_unless_stopped(milliseconds(20000));
                  sender.join();
                  if (Clock::now() - start > milliseconds(5000)) return 1;
                  if (left < milliseconds(15000)) return 2;
                  // Once stopped, no pause is waited out at all.
                  if (kp::sleep_unless_stopped(milliseconds(20000)) != milliseconds(20000)) return 3;
                  return kp::stop_signal() == SIGHUP ? 0 : 4;
              }),
              0);
}

TEST(StopLatch, ThePlatformsPausesAreNotTakenOnceAStopIsAsked) {
    kp::test::FakePlatform fake("/tmp/root");
    kp::request_stop(SIGTERM);
    EXPECT_EQ(kp::sleep_for(milliseconds(60000)), milliseconds(60000));
    kp::clear_stop_for_tests();
    EXPECT_EQ(kp::sleep_for(milliseconds(5)), milliseconds(0));
    EXPECT_EQ(fake.sleeps(), (std::vector<milliseconds>{milliseconds(5)}));
}

// An undo still gives a busy BMC its pauses after a stop, but all of them together stay within
// the budget, so that the package ends within its bound.
TEST(StopLatch, UndoPausesAfterAStopShareOneBudget) {
    kp::test::FakePlatform fake("/tmp/root");
    using std::chrono::seconds;
    EXPECT_EQ(kp::pause_while_undoing(seconds(2)), milliseconds(0));  // no stop: a plain pause
    kp::request_stop(SIGTERM);
    for (int i = 0; i < 4; ++i) (void)kp::pause_while_undoing(seconds(3));
    EXPECT_EQ(kp::pause_while_undoing(seconds(3)), seconds(3));  // nothing left
    kp::clear_stop_for_tests();
    EXPECT_EQ(fake.sleeps(), (std::vector<milliseconds>{seconds(2), seconds(3), seconds(3),
                                                        seconds(2)}));
}

// The real pause: woken by the stop, except while an undo takes its pause.
TEST(StopLatch, AnUndoPauseIsNotCutShortByTheStop) {
    EXPECT_EQ(in_child([] {
                  kp::request_stop(SIGTERM);
                  const auto start = Clock::now();
                  kp::UndoPauseScope undoing;
                  if (kp::sleep_unless_stopped(milliseconds(300)) != milliseconds(0)) return 1;
                  return Clock::now() - start >= milliseconds(300) ? 0 : 2;
              }),
              0);
}

// A signal a plug-in command's reaper passes on (sigqueue, the sender's number as the value) and
// the same signal from the same sender that reached the package by itself are one signal. Here
// the child is its own relay: a kill to itself comes straight from it, a sigqueue to itself by way
// of the relay (when it is noted as one).
enum class Send { Straight, RelayedFromItself, RelayedFromAnother };

enum class Relay { None, Noted, Forgotten };

struct Pair {
    const char* name;
    Relay relay;  // what the child is to the package
    std::vector<std::pair<Send, int>> sends;
    unsigned counted;  // stop requests
};

void PrintTo(const Pair& pair, std::ostream* os) { *os << pair.name; }

class StopLatchPair : public ::testing::TestWithParam<Pair> {};

TEST_P(StopLatchPair, CountsASignalThatCameBothWaysOnce) {
    const Pair& pair = GetParam();
    EXPECT_EQ(in_child([&pair] {
                  kp::install_stop_latch();
                  if (pair.relay != Relay::None) kp::note_signal_relay(::getpid());
                  if (pair.relay == Relay::Forgotten) kp::forget_signal_relay(::getpid());
                  for (const auto& [how, sig] : pair.sends) {
                      sigval value{};
                      value.sival_int = how == Send::RelayedFromAnother ? ::getpid() + 1
                                                                        : ::getpid();
                      if (how == Send::Straight) {
                          ::kill(::getpid(), sig);
                      } else {
                          ::sigqueue(::getpid(), sig, value);
                      }
                  }
                  if (kp::stop_signal() != pair.sends.front().second) return 1;
                  return kp::stop_requests() == pair.counted ? 0 : 10 + static_cast<int>(
                                                                            kp::stop_requests());
              }),
              0);
}

INSTANTIATE_TEST_SUITE_P(
    StopLatch, StopLatchPair,
    ::testing::Values(
        Pair{"RelayedAfterStraight", Relay::Noted,
             {{Send::Straight, SIGTERM}, {Send::RelayedFromItself, SIGTERM}}, 1},
        Pair{"StraightAfterRelayed", Relay::Noted,
             {{Send::RelayedFromItself, SIGTERM}, {Send::Straight, SIGTERM}}, 1},
        Pair{"RelayedFromAnotherSender", Relay::Noted,
             {{Send::Straight, SIGTERM}, {Send::RelayedFromAnother, SIGTERM}}, 2},
        Pair{"AnotherSignal", Relay::Noted,
             {{Send::Straight, SIGTERM}, {Send::RelayedFromItself, SIGHUP}}, 2},
        Pair{"TwiceStraight", Relay::Noted,
             {{Send::Straight, SIGTERM}, {Send::Straight, SIGTERM}}, 2},
        Pair{"TwiceRelayed", Relay::Noted,
             {{Send::RelayedFromItself, SIGTERM}, {Send::RelayedFromItself, SIGTERM}}, 2},
        // Each half of a pair matches once.
        Pair{"StraightThenRelayedTwice", Relay::Noted,
             {{Send::Straight, SIGTERM},
              {Send::RelayedFromItself, SIGTERM},
              {Send::RelayedFromItself, SIGTERM}},
             2},
        Pair{"TwoPairs", Relay::Noted,
             {{Send::Straight, SIGINT},
              {Send::RelayedFromItself, SIGINT},
              {Send::Straight, SIGINT},
              {Send::RelayedFromItself, SIGINT}},
             2},
        // A sigqueue from a process the package did not start as a relay, or from one that has
        // ended since (its number may be a stranger's), is a signal of its own.
        Pair{"QueuedByAProcessThatIsNoRelay", Relay::None,
             {{Send::Straight, SIGTERM}, {Send::RelayedFromItself, SIGTERM}}, 2},
        Pair{"QueuedByARelayThatIsForgotten", Relay::Forgotten,
             {{Send::Straight, SIGTERM}, {Send::RelayedFromItself, SIGTERM}}, 2}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

}  // namespace
