#include "job_control.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace kp {
namespace {

constexpr size_t kCount = kRelayedSignals.size();
// Runs that can wait at the same moment with a pipe of their own; the package runs one.
constexpr size_t kSlots = 16;

std::atomic<unsigned> g_received[kCount];
std::atomic<bool> g_ends_package[kCount];
std::atomic<int> g_interrupt{0};
std::atomic<int> g_wake[kSlots] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                   -1, -1, -1, -1, -1, -1, -1, -1};

int index_of(int sig) {
    for (size_t i = 0; i < kCount; ++i)
        if (kRelayedSignals[i] == sig) return static_cast<int>(i);
    return -1;
}

bool ends_by_default(int sig) {
    return sig == SIGINT || sig == SIGQUIT || sig == SIGTERM || sig == SIGHUP;
}

void latch(int sig) {
    int none = 0;
    g_interrupt.compare_exchange_strong(none, sig);
}

// Async-signal-safe: atomics and write only.
void on_signal(int sig) {
    const int saved_errno = errno;
    const int i = index_of(sig);
    if (i >= 0) {
        g_received[i].fetch_add(1);
        if (g_ends_package[i].load()) latch(sig);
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
        for (size_t i = 0; i < kCount; ++i) {
            const int sig = kRelayedSignals[i];
            ::sigaction(sig, nullptr, &saved_[i]);
            const bool ignored = !is_handler(saved_[i]) && saved_[i].sa_handler == SIG_IGN;
            g_ends_package[i].store(ends_by_default(sig) && !is_handler(saved_[i]) && !ignored);
            if (!ignored) ::sigaction(sig, &handler, nullptr);
        }
        // Stops and continuations of the command wake the wait as well as its end.
        ::sigaction(SIGCHLD, &handler, &saved_child_);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGTTOU, &ignore, &saved_ttou_);
    }

    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--users_ > 0) return;
        for (size_t i = 0; i < kCount; ++i) {
            ::sigaction(kRelayedSignals[i], &saved_[i], nullptr);
            g_ends_package[i].store(false);
        }
        ::sigaction(SIGCHLD, &saved_child_, nullptr);
        ::sigaction(SIGTTOU, &saved_ttou_, nullptr);
    }

private:
    std::mutex mutex_;
    int users_ = 0;
    struct sigaction saved_[kCount] {};
    struct sigaction saved_child_ {};
    struct sigaction saved_ttou_ {};
};

Dispositions& dispositions() {
    static Dispositions instance;
    return instance;
}

}  // namespace

int interrupting_signal() { return g_interrupt.load(); }

void clear_interrupting_signal() { g_interrupt.store(0); }

void JobSignals::take_keyboard_signal(int sig) {
    const int i = index_of(sig);
    if (i >= 0 && ends_by_default(sig) && g_ends_package[i].load()) latch(sig);
}

JobSignals::JobSignals() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        read_.reset(fds[0]);
        write_.reset(fds[1]);
        for (size_t i = 0; i < kSlots; ++i) {
            int empty = -1;
            if (g_wake[i].compare_exchange_strong(empty, write_.get())) {
                slot_ = static_cast<int>(i);
                break;
            }
        }
        if (slot_ < 0) {
            read_.reset();
            write_.reset();
        }
    }
    // Counted from here: a signal that comes once the handlers are in place is relayed.
    for (size_t i = 0; i < kCount; ++i) seen_[i] = g_received[i].load();
    dispositions().acquire();
}

JobSignals::~JobSignals() {
    dispositions().release();
    if (slot_ >= 0) g_wake[slot_].store(-1);
}

void JobSignals::clear_wake() {
    if (!read_.valid()) return;
    char buffer[64];
    while (::read(read_.get(), buffer, sizeof buffer) > 0) {
    }
}

std::vector<int> JobSignals::take_new_signals() {
    std::vector<int> signals;
    for (size_t i = 0; i < kCount; ++i) {
        const unsigned now = g_received[i].load();
        if (now == seen_[i]) continue;
        seen_[i] = now;
        signals.push_back(kRelayedSignals[i]);
    }
    return signals;
}

}  // namespace kp
