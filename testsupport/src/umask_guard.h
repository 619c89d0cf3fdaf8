// The process's file-creation mask is process-wide: a test that depends on it, or checks that
// code under test leaves it alone, sets a known one for its own lifetime.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace kp::test {

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t previous_;
};

// The mask in force, read without changing it for longer than the call.
inline mode_t current_umask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

}  // namespace kp::test
