#include "stop_latch.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <mutex>

namespace kp {
namespace {

// Runs that can wait at the same moment with a pipe of their own; the package runs one.
constexpr size_t kSlots = 16;

std::atomic<unsigned> g_received[NSIG];
std::atomic<bool> g_ends_package[NSIG];
std::atomic<int> g_stop{0};
std::atomic<unsigned> g_generation{0};
std::atomic<unsigned> g_requests{0};
std::atomic<int64_t> g_undo_paused_ms{0};
thread_local int t_undo_pauses = 0;
// The stop pipe: written once a stop is requested and never emptied (but by tests).
std::atomic<int> g_stop_read{-1};
std::atomic<int> g_stop_write{-1};
// The write ends of the wake pipes. A slot's pipe is made once and never closed: a handler on
// another thread that loaded a descriptor can never write into a file opened meanwhile under
// the same number. A slot nobody waits on may fill up; it is emptied when taken again.
std::atomic<int> g_wake[kSlots] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                   -1, -1, -1, -1, -1, -1, -1, -1};

// The relays' process ids, 0 in a free slot (runs may wait at the same moment, each with its own).
constexpr unsigned kRelays = 32;
std::atomic<pid_t> g_relays[kRelays];
std::atomic<unsigned> g_next_relay{0};

// For each signal, the latest one not yet matched that came straight from its sender ([0]) or by
// way of a relay ([1]); read and written only under the signal's pairing lock.
struct Unmatched {
    pid_t sender = 0;
    int64_t at_ms = 0;
};
Unmatched g_unmatched[2][NSIG];
std::atomic<bool> g_pairing[NSIG];
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free);
// How long a handler yields for a pairing lock another thread holds before it counts its signal.
constexpr int64_t kPairingWaitMs = 100;

bool is_relay(pid_t pid) {
    if (pid <= 0) return false;
    for (const std::atomic<pid_t>& relay : g_relays)
        if (relay.load() == pid) return true;
    return false;
}

int64_t monotonic_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// True when the signal is the second of a pair: the same signal from the same sender, once by
// way of a relay and once straight, within the window. Each of the pair's halves matches once.
bool second_of_a_pair(int sig, const siginfo_t* info) {
    if (info == nullptr) return false;
    const int code = info->si_code;
    if (code != SI_USER && code != SI_QUEUE && code != SI_TKILL) return false;
    const bool relayed = code == SI_QUEUE && is_relay(info->si_pid);
    const pid_t sender = relayed ? static_cast<pid_t>(info->si_value.sival_int) : info->si_pid;
    // 0: a sender in a pid namespace further out, which no relay can name.
    if (sender <= 0) return false;
    // The two halves can be handled at the same moment on two threads (the action's worker and
    // the main thread): the look for the other half and the note of this one are one step, under
    // a lock of the signal's. A thread never waits for it on itself (a signal is blocked in its
    // own handler), and another holds it for a few instructions; one that cannot take it within
    // a moment counts its signal.
    std::atomic<bool>& pairing = g_pairing[sig];
    const int64_t asked = monotonic_ms();
    while (pairing.exchange(true, std::memory_order_acquire)) {
        if (monotonic_ms() - asked > kPairingWaitMs) return false;
        ::sched_yield();
    }
    const int64_t now = monotonic_ms();
    Unmatched& other = g_unmatched[relayed ? 0 : 1][sig];
    const bool second =
        other.sender == sender && now - other.at_ms <= kRelayedRepeatWindow.count();
    if (second) {
        other = Unmatched{};
    } else {
        g_unmatched[relayed ? 1 : 0][sig] = Unmatched{sender, now};
    }
    pairing.store(false, std::memory_order_release);
    return second;
}

void write_byte(int fd) {
    if (fd < 0) return;
    const char byte = 1;
    ssize_t ignored = ::write(fd, &byte, 1);  // a full pipe already wakes its reader
    (void)ignored;
}

void empty_pipe(int fd) {
    char buffer[64];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
}

// Made before any handler can run, so the handler only ever loads the descriptors.
void make_stop_pipe() {
    static std::once_flag once;
    std::call_once(once, [] {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
        g_stop_read.store(fds[0]);
        g_stop_write.store(fds[1]);
    });
}

void latch(int sig) {
    g_requests.fetch_add(1);
    int none = 0;
    g_stop.compare_exchange_strong(none, sig);
    write_byte(g_stop_write.load());
}

bool ends_by_default(int sig) {
    // The faults a process raises on itself end it at once, whatever is caught.
    constexpr int kSynchronous[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};
    // Those whose default action ignores, stops or continues the process, and the two nothing
    // can catch.
    constexpr int kHarmless[] = {SIGCHLD, SIGURG,  SIGWINCH, SIGTTIN, SIGTTOU,
                                 SIGSTOP, SIGTSTP, SIGCONT,  SIGKILL};
    for (int s : kSynchronous)
        if (s == sig) return false;
    for (int s : kHarmless)
        if (s == sig) return false;
    // Numbers between the classic signals and the real-time ones are the C library's own.
    return !(sig > SIGSYS && sig < SIGRTMIN);
}

std::vector<int> ending_order() {
    std::vector<int> order{SIGINT, SIGQUIT, SIGTERM, SIGHUP};
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGINT || sig == SIGQUIT || sig == SIGTERM || sig == SIGHUP) continue;
        if (ends_by_default(sig)) order.push_back(sig);
    }
    return order;
}

// The wake pipes' read ends and which slots a run holds.
class WakeSlots {
public:
    // A slot with its pipe emptied, or -1 when none is free or no pipe can be made.
    int take(int& read_fd) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < kSlots; ++i) {
            if (used_[i]) continue;
            if (read_[i] < 0) {
                int fds[2];
                if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
                read_[i] = fds[0];
                g_wake[i].store(fds[1]);
            }
            used_[i] = true;
            read_fd = read_[i];
            empty_pipe(read_fd);
            return static_cast<int>(i);
        }
        return -1;
    }

    void give_back(int slot) {
        std::lock_guard<std::mutex> lock(mutex_);
        used_[slot] = false;
    }

private:
    std::mutex mutex_;
    int read_[kSlots] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    bool used_[kSlots] = {};
};

WakeSlots& wake_slots() {
    static WakeSlots instance;
    return instance;
}

}  // namespace

const std::vector<int>& ending_signals() {
    static const std::vector<int> order = ending_order();
    return order;
}

void note_signal_relay(pid_t relay) {
    for (std::atomic<pid_t>& slot : g_relays) {
        pid_t free = 0;
        if (slot.compare_exchange_strong(free, relay)) return;
    }
    // More relays than slots: the oldest note goes.
    const unsigned at = g_next_relay.fetch_add(1) % kRelays;
    g_relays[at].store(relay);
}

void forget_signal_relay(pid_t relay) {
    if (relay <= 0) return;
    for (std::atomic<pid_t>& slot : g_relays) {
        pid_t expected = relay;
        slot.compare_exchange_strong(expected, 0);
    }
}

void on_package_signal(int sig, siginfo_t* info, void*) {
    const int saved_errno = errno;
    if (sig > 0 && sig < NSIG && !second_of_a_pair(sig, info)) {
        g_received[sig].fetch_add(1);
        if (g_ends_package[sig].load()) latch(sig);
    }
    for (std::atomic<int>& slot : g_wake) write_byte(slot.load());
    errno = saved_errno;
}

bool is_package_handler(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == on_package_signal;
}

void install_stop_latch() {
    make_stop_pipe();
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    struct sigaction handler {};
    handler.sa_sigaction = on_package_signal;
    sigemptyset(&handler.sa_mask);
    // Calls of other threads go on after the signal; the waits watch the stop pipe instead.
    handler.sa_flags = SA_RESTART | SA_SIGINFO;
    for (int sig : ending_signals()) {
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) != 0) continue;
        if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
        g_ends_package[sig].store(true);
        ::sigaction(sig, &handler, nullptr);
    }
}

int stop_signal() { return g_stop.load(); }

void request_stop(int sig) {
    make_stop_pipe();
    latch(sig);
}

void clear_stop_for_tests() {
    g_stop.store(0);
    g_requests.store(0);
    g_undo_paused_ms.store(0);
    g_generation.fetch_add(1);
    const int fd = g_stop_read.load();
    if (fd >= 0) empty_pipe(fd);
}

unsigned stop_requests() { return g_requests.load(); }

unsigned stop_generation() { return g_generation.load(); }

int stop_fd() {
    make_stop_pipe();
    return g_stop_read.load();
}

unsigned signal_count(int sig) { return sig > 0 && sig < NSIG ? g_received[sig].load() : 0; }

bool signal_ends_package(int sig) { return sig > 0 && sig < NSIG && g_ends_package[sig].load(); }

void set_signal_ends_package(int sig, bool ends) {
    if (sig > 0 && sig < NSIG) g_ends_package[sig].store(ends);
}

std::chrono::milliseconds take_undo_pause(std::chrono::milliseconds wanted) {
    if (!stop_requested() || wanted.count() <= 0) return wanted;
    int64_t spent = g_undo_paused_ms.load();
    for (;;) {
        const int64_t left = std::max<int64_t>(0, kUndoPauseBudget.count() - spent);
        const int64_t granted = std::min<int64_t>(left, wanted.count());
        if (g_undo_paused_ms.compare_exchange_weak(spent, spent + granted))
            return std::chrono::milliseconds(granted);
    }
}

UndoPauseScope::UndoPauseScope() { ++t_undo_pauses; }
UndoPauseScope::~UndoPauseScope() { --t_undo_pauses; }
bool in_undo_pause() { return t_undo_pauses > 0; }

std::chrono::milliseconds sleep_unless_stopped(std::chrono::milliseconds duration) {
    using std::chrono::milliseconds;
    using Clock = std::chrono::steady_clock;
    if (in_undo_pause()) {
        // Already cut to the budget by the caller: slept whole.
        const auto until = Clock::now() + duration;
        while (Clock::now() < until) {
            const auto left = std::chrono::ceil<milliseconds>(until - Clock::now());
            (void)::poll(nullptr, 0, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
        }
        return milliseconds(0);
    }
    if (stop_requested()) return duration;
    if (duration.count() <= 0) return milliseconds(0);
    const auto until = Clock::now() + duration;
    for (;;) {
        const auto left = std::chrono::ceil<milliseconds>(until - Clock::now());
        if (left.count() <= 0) return milliseconds(0);
        if (stop_requested()) return left;
        pollfd stop{stop_fd(), POLLIN, 0};
        const int most = static_cast<int>(std::min<int64_t>(left.count(), INT_MAX));
        (void)::poll(&stop, stop.fd >= 0 ? 1 : 0, most);
    }
}

SignalWake::SignalWake() {
    make_stop_pipe();
    slot_ = wake_slots().take(read_);
    if (slot_ < 0) read_ = -1;
}

SignalWake::~SignalWake() {
    if (slot_ >= 0) wake_slots().give_back(slot_);
}

void SignalWake::clear() {
    if (read_ >= 0) empty_pipe(read_);
}

}  // namespace kp
