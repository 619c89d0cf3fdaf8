#include "job_control.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "reaper_children.h"
#include "text.h"

namespace kp {
namespace {

// Signals a shell's job gets from the terminal or from `kill`; handled by the package, they are
// still relayed (the interactive road's SIGINT is meant for the command).
bool job_signal(int sig) {
    return sig == SIGINT || sig == SIGQUIT || sig == SIGTERM || sig == SIGHUP ||
           sig == SIGTSTP || sig == SIGCONT;
}

bool ends_by_default(int sig) { return sig != SIGTSTP && sig != SIGCONT; }

std::vector<int> relay_order() {
    std::vector<int> order = ending_signals();
    order.push_back(SIGTSTP);
    order.push_back(SIGCONT);
    return order;
}

bool is_handler(const struct sigaction& action) {
    if ((action.sa_flags & SA_SIGINFO) != 0) return true;
    return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

// The package's own dispositions, held while runs wait. Signals the run-wide latch already
// catches are left to it: they are counted and relayed all the same.
class Dispositions {
public:
    void acquire() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (users_++ > 0) return;
        const struct sigaction handler = package_action();
        for (int sig : relayed_signals()) {
            ::sigaction(sig, nullptr, &saved_[sig]);
            if (is_package_handler(saved_[sig])) {
                caught_[sig] = false;
                continue;
            }
            const bool handled = is_handler(saved_[sig]);
            const bool ignored = !handled && saved_[sig].sa_handler == SIG_IGN;
            caught_[sig] = job_signal(sig) ? !ignored : !handled && !ignored;
            if (!caught_[sig]) continue;
            set_signal_ends_package(sig, ends_by_default(sig) && !handled);
            ::sigaction(sig, &handler, nullptr);
        }
        // Stops and continuations of the command wake the wait as well as its end.
        ::sigaction(SIGCHLD, &handler, &saved_child_);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGTTOU, &ignore, &saved_ttou_);
    }

    // True when the last user went: the package's own dispositions are back.
    bool release() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--users_ > 0) return false;
        for (int sig : relayed_signals()) {
            if (!caught_[sig]) continue;
            ::sigaction(sig, &saved_[sig], nullptr);
            caught_[sig] = false;
            set_signal_ends_package(sig, false);
        }
        ::sigaction(SIGCHLD, &saved_child_, nullptr);
        ::sigaction(SIGTTOU, &saved_ttou_, nullptr);
        return true;
    }

    // While the package takes its job's stop itself, SIGTSTP has its default action: the kernel
    // then stops the package only if no continuation came since the stop was sent, and checks the
    // group is not orphaned. True when the runs' handler was put aside (end_default_stop() puts it
    // back); false when the runs do not catch SIGTSTP (the package ignores it, or none runs).
    bool begin_default_stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (users_ == 0 || !caught_[SIGTSTP]) return false;
        if (default_stops_++ == 0) {
            struct sigaction standard {};
            standard.sa_handler = SIG_DFL;
            sigemptyset(&standard.sa_mask);
            ::sigaction(SIGTSTP, &standard, nullptr);
        }
        return true;
    }

    void end_default_stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--default_stops_ > 0 || !caught_[SIGTSTP]) return;
        const struct sigaction handler = package_action();
        ::sigaction(SIGTSTP, &handler, nullptr);
    }

private:
    static struct sigaction package_action() {
        struct sigaction handler {};
        handler.sa_sigaction = on_package_signal;
        sigemptyset(&handler.sa_mask);
        // Other threads' calls go on after a relayed key.
        handler.sa_flags = SA_RESTART | SA_SIGINFO;
        return handler;
    }

    std::mutex mutex_;
    int users_ = 0;
    int default_stops_ = 0;
    struct sigaction saved_[NSIG] {};
    bool caught_[NSIG] = {};
    struct sigaction saved_child_ {};
    struct sigaction saved_ttou_ {};
};

Dispositions& dispositions() {
    static Dispositions instance;
    return instance;
}

// The state, parent, group and session of a process from its /proc/<pid>/stat ("pid (name) S
// ppid pgrp sid").
struct Lineage {
    char state = '?';
    pid_t parent = -1;
    pid_t group = -1;
    pid_t session = -1;
};

bool lineage_in(const std::string& stat_path, Lineage& out) {
    std::ifstream in(stat_path);
    std::string text;
    if (!std::getline(in, text)) return false;
    const size_t paren = text.rfind(')');  // the name may hold anything, ')' included
    if (paren == std::string::npos) return false;
    std::istringstream rest(text.substr(paren + 1));
    std::string state, parent, group, session;
    if (!(rest >> state >> parent >> group >> session)) return false;
    const auto p = parse_unsigned<uint32_t>(parent);
    const auto g = parse_unsigned<uint32_t>(group);
    const auto s = parse_unsigned<uint32_t>(session);
    if (!p || !g || !s) return false;
    out.state = state.empty() ? '?' : state[0];
    out.parent = static_cast<pid_t>(*p);
    out.group = static_cast<pid_t>(*g);
    out.session = static_cast<pid_t>(*s);
    return true;
}

bool lineage_of(pid_t pid, Lineage& out) {
    return lineage_in("/proc/" + std::to_string(pid) + "/stat", out);
}

}  // namespace

bool group_has_live_process(pid_t group) {
    if (!proc_is_own_namespace()) return true;
    DIR* all = ::opendir("/proc");
    if (all == nullptr) return true;
    bool live = false;
    while (const dirent* entry = ::readdir(all)) {
        if (!parse_unsigned<uint32_t>(entry->d_name)) continue;
        Lineage process;
        if (!lineage_in(std::string("/proc/") + entry->d_name + "/stat", process)) continue;
        if (process.group == group && process.state != 'Z' && process.state != 'X') {
            live = true;
            break;
        }
    }
    ::closedir(all);
    return live;
}

const std::vector<int>& relayed_signals() {
    static const std::vector<int> order = relay_order();
    return order;
}

namespace {
std::atomic<bool> g_stopped_while_command_ran{false};
}  // namespace

int interrupting_signal() { return stop_signal(); }

void clear_interrupting_signal() {
    clear_stop_for_tests();
    g_stopped_while_command_ran.store(false);
}

bool stopped_while_command_ran() { return g_stopped_while_command_ran.load(); }

void note_stop_while_command_ran() { g_stopped_while_command_ran.store(true); }

bool shell_can_resume_package() {
    const pid_t group = ::getpgrp();
    const pid_t session = ::getsid(0);
    pid_t parent = ::getppid();
    // Another pid namespace's /proc would tell of strangers: as if it could not be read.
    if (parent > 0 && !proc_is_own_namespace()) return true;
    // A script that started the package shares its group: look further up, a few steps at most.
    for (int step = 0; step < 64 && parent > 0; ++step) {
        Lineage up;
        if (!lineage_of(parent, up)) {
            // Where the parents cannot be read, the package stops as a job always did: a stop
            // that waits for a `kill -CONT` loses nothing, while a command left stopped until its
            // time-out is killed in the middle of its work.
            return true;
        }
        if (up.session != session) return false;
        if (up.group != group) return true;
        parent = up.parent;
    }
    return false;
}

bool JobSignals::ends_package(int sig) { return signal_ends_package(sig); }

void JobSignals::take_terminal_signal(int sig, bool hung_up) {
    const bool from_terminal = sig == SIGINT || sig == SIGQUIT || (sig == SIGHUP && hung_up);
    if (from_terminal && ends_package(sig)) request_stop(sig);
}

JobSignals::JobSignals() {
    // Counted from here: a signal that comes once the handlers are in place is relayed.
    for (int sig : relayed_signals()) seen_[sig] = signal_count(sig);
    dispositions().acquire();
}

JobSignals::~JobSignals() {
    cancel_stop();
    const bool last = dispositions().release();
    if (!last || signal_count(SIGTSTP) == seen_[SIGTSTP]) return;
    // Taken now by the package's own disposition; a SIGCONT counted after the last relay as well
    // ends it, as it ends a stop relayed together with it.
    begin_stop(true);
    (void)complete_stop(false);
}

void JobSignals::clear_wake() { wake_.clear(); }

namespace {

std::atomic<void (*)()> g_own_stop_hook{nullptr};

// What the package's own stop carries, to be told from a SIGTSTP someone sent.
constexpr int kOwnStopMark = 0x4f53;  // "OS"

bool is_own_stop(const siginfo_t& info) {
    return info.si_code == SI_QUEUE && info.si_pid == ::getpid() &&
           info.si_value.sival_int == kOwnStopMark;
}

sigset_t only_tstp() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTSTP);
    return set;
}

}  // namespace

void set_own_stop_hook_for_tests(void (*hook)()) { g_own_stop_hook.store(hook); }

void JobSignals::begin_stop(bool since_take) {
    if (stop_begun_) return;
    const sigset_t tstp = only_tstp();
    // Changing the mask also takes on this thread what is pending for the package, a
    // continuation among them, before the stop is sent: sent, it would drop a continuation that
    // was still pending.
    pthread_sigmask(SIG_BLOCK, &tstp, &mask_before_stop_);
    continued_before_stop_ = since_take ? seen_[SIGCONT] : signal_count(SIGCONT);
    stop_begun_ = true;
    sigval mark{};
    mark.sival_int = kOwnStopMark;
    (void)::pthread_sigqueue(::pthread_self(), SIGTSTP, mark);
}

void JobSignals::cancel_stop() {
    if (!stop_begun_) return;
    stop_begun_ = false;
    const sigset_t tstp = only_tstp();
    const timespec now{};
    siginfo_t info{};
    bool sent_meanwhile = false;
    for (;;) {
        const int taken = ::sigtimedwait(&tstp, &info, &now);
        if (taken == SIGTSTP) {
            if (!is_own_stop(info)) sent_meanwhile = true;
            continue;
        }
        if (taken < 0 && errno == EINTR) continue;
        break;
    }
    pthread_sigmask(SIG_SETMASK, &mask_before_stop_, nullptr);
    // A SIGTSTP sent to the package while this thread held them came after every continuation
    // (which would have dropped it): the package's, to be taken as any other.
    if (sent_meanwhile) (void)::kill(::getpid(), SIGTSTP);
}

std::chrono::steady_clock::duration JobSignals::complete_stop(bool whole_group) {
    if (!stop_begun_) return {};
    if (signal_count(SIGCONT) != continued_before_stop_) {
        cancel_stop();
        return {};
    }
    const auto before = std::chrono::steady_clock::now();
    const bool by_default = dispositions().begin_default_stop();
    if (whole_group) {
        const pid_t group = ::getpgrp();
        if (group > 1) (void)::killpg(group, SIGTSTP);
    }
    if (void (*hook)() = g_own_stop_hook.load()) hook();
    // Unblocked, the stop is taken before the call returns, unless a continuation has dropped
    // it; the call returns once the package runs again.
    const sigset_t tstp = only_tstp();
    pthread_sigmask(SIG_UNBLOCK, &tstp, nullptr);
    stop_begun_ = false;
    if (by_default) dispositions().end_default_stop();
    pthread_sigmask(SIG_SETMASK, &mask_before_stop_, nullptr);
    return std::chrono::steady_clock::now() - before;
}

std::vector<int> JobSignals::take_new_signals() {
    std::vector<int> signals;
    for (int sig : relayed_signals()) {
        const unsigned now = signal_count(sig);
        if (now == seen_[sig]) continue;
        seen_[sig] = now;
        signals.push_back(sig);
    }
    return signals;
}

}  // namespace kp
