#include "job_control.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "text.h"

namespace kp {
namespace {

// Runs that can wait at the same moment with a pipe of their own; the package runs one.
constexpr size_t kSlots = 16;

std::atomic<unsigned> g_received[NSIG];
std::atomic<bool> g_ends_package[NSIG];
std::atomic<int> g_interrupt{0};
// The write ends of the wake pipes. A slot's pipe is made once and never closed: a handler on
// another thread that loaded a descriptor can never write into a file opened meanwhile under
// the same number. A slot nobody waits on may fill up; it is emptied when taken again.
std::atomic<int> g_wake[kSlots] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                   -1, -1, -1, -1, -1, -1, -1, -1};

// Signals a shell's job gets from the terminal or from `kill`; handled by the package, they are
// still relayed (the interactive road's SIGINT is meant for the command).
bool job_signal(int sig) {
    return sig == SIGINT || sig == SIGQUIT || sig == SIGTERM || sig == SIGHUP ||
           sig == SIGTSTP || sig == SIGCONT;
}

bool ends_by_default(int sig) { return sig != SIGTSTP && sig != SIGCONT; }

std::vector<int> relay_order() {
    // The faults a process raises on itself end it at once, whatever is caught.
    constexpr int kSynchronous[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};
    // Those whose default action ignores or stops the process, and the two nothing can catch.
    constexpr int kHarmless[] = {SIGCHLD, SIGURG, SIGWINCH, SIGTTIN, SIGTTOU, SIGSTOP, SIGKILL};
    std::vector<int> order{SIGINT, SIGQUIT, SIGTERM, SIGHUP};
    auto listed = [](int sig, const auto& list) {
        for (int s : list)
            if (s == sig) return true;
        return false;
    };
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig > SIGSYS && sig < SIGRTMIN) continue;  // the C library's own
        if (job_signal(sig) || listed(sig, kSynchronous) || listed(sig, kHarmless)) continue;
        order.push_back(sig);
    }
    order.push_back(SIGTSTP);
    order.push_back(SIGCONT);
    return order;
}

void latch(int sig) {
    int none = 0;
    g_interrupt.compare_exchange_strong(none, sig);
}

// Async-signal-safe: atomics and write only.
void on_signal(int sig) {
    const int saved_errno = errno;
    if (sig > 0 && sig < NSIG) {
        g_received[sig].fetch_add(1);
        if (g_ends_package[sig].load()) latch(sig);
    }
    for (std::atomic<int>& slot : g_wake) {
        const int fd = slot.load();
        if (fd >= 0) {
            const char byte = 1;
            ssize_t ignored = ::write(fd, &byte, 1);  // a full pipe already wakes its reader
            (void)ignored;
        }
    }
    errno = saved_errno;
}

bool is_handler(const struct sigaction& action) {
    if ((action.sa_flags & SA_SIGINFO) != 0) return true;
    return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

// The package's own dispositions, held while runs wait.
class Dispositions {
public:
    void acquire() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (users_++ > 0) return;
        struct sigaction handler {};
        handler.sa_handler = on_signal;
        sigemptyset(&handler.sa_mask);
        handler.sa_flags = SA_RESTART;  // other threads' calls go on after a relayed key
        for (int sig : relayed_signals()) {
            ::sigaction(sig, nullptr, &saved_[sig]);
            const bool handled = is_handler(saved_[sig]);
            const bool ignored = !handled && saved_[sig].sa_handler == SIG_IGN;
            caught_[sig] = job_signal(sig) ? !ignored : !handled && !ignored;
            g_ends_package[sig].store(caught_[sig] && ends_by_default(sig) && !handled);
            if (caught_[sig]) ::sigaction(sig, &handler, nullptr);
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
            if (caught_[sig]) ::sigaction(sig, &saved_[sig], nullptr);
            caught_[sig] = false;
            g_ends_package[sig].store(false);
        }
        ::sigaction(SIGCHLD, &saved_child_, nullptr);
        ::sigaction(SIGTTOU, &saved_ttou_, nullptr);
        return true;
    }

private:
    std::mutex mutex_;
    int users_ = 0;
    struct sigaction saved_[NSIG] {};
    bool caught_[NSIG] = {};
    struct sigaction saved_child_ {};
    struct sigaction saved_ttou_ {};
};

Dispositions& dispositions() {
    static Dispositions instance;
    return instance;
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
            empty(read_fd);
            return static_cast<int>(i);
        }
        return -1;
    }

    void give_back(int slot) {
        std::lock_guard<std::mutex> lock(mutex_);
        used_[slot] = false;
    }

    static void empty(int read_fd) {
        char buffer[64];
        while (::read(read_fd, buffer, sizeof buffer) > 0) {
        }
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

// The parent, group and session of `pid` from /proc/<pid>/stat ("pid (name) S ppid pgrp sid").
struct Lineage {
    pid_t parent = -1;
    pid_t group = -1;
    pid_t session = -1;
};

bool lineage_of(pid_t pid, Lineage& out) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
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
    out.parent = static_cast<pid_t>(*p);
    out.group = static_cast<pid_t>(*g);
    out.session = static_cast<pid_t>(*s);
    return true;
}

}  // namespace

const std::vector<int>& relayed_signals() {
    static const std::vector<int> order = relay_order();
    return order;
}

int interrupting_signal() { return g_interrupt.load(); }

void clear_interrupting_signal() { g_interrupt.store(0); }

bool shell_can_resume_package() {
    const pid_t group = ::getpgrp();
    const pid_t session = ::getsid(0);
    pid_t parent = ::getppid();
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

bool JobSignals::ends_package(int sig) { return sig > 0 && sig < NSIG && g_ends_package[sig]; }

void JobSignals::take_keyboard_signal(int sig) {
    if (ends_package(sig)) latch(sig);
}

JobSignals::JobSignals() {
    slot_ = wake_slots().take(wake_read_);
    if (slot_ < 0) wake_read_ = -1;
    // Counted from here: a signal that comes once the handlers are in place is relayed.
    for (int sig : relayed_signals()) seen_[sig] = g_received[sig].load();
    dispositions().acquire();
}

JobSignals::~JobSignals() {
    const bool last = dispositions().release();
    if (slot_ >= 0) wake_slots().give_back(slot_);
    if (last && g_received[SIGTSTP].load() != seen_[SIGTSTP]) ::raise(SIGTSTP);
}

void JobSignals::clear_wake() {
    if (wake_read_ >= 0) WakeSlots::empty(wake_read_);
}

std::vector<int> JobSignals::take_new_signals() {
    std::vector<int> signals;
    for (int sig : relayed_signals()) {
        const unsigned now = g_received[sig].load();
        if (now == seen_[sig]) continue;
        seen_[sig] = now;
        signals.push_back(sig);
    }
    return signals;
}

}  // namespace kp
