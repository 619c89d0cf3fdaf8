// Deadlines of a command run on the monotonic clock. Time-outs come from a package document and
// can be huge: every sum saturates instead of wrapping into the past.
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>

namespace kp::run_clock {

using Clock = std::chrono::steady_clock;

inline Clock::time_point saturating_deadline(Clock::time_point start, Clock::duration span) {
    if (span >= Clock::time_point::max() - start) return Clock::time_point::max();
    return start + span;
}

inline Clock::duration seconds_span(uint64_t seconds) {
    using Sec = std::chrono::duration<int64_t>;
    const auto most = std::chrono::duration_cast<Sec>(Clock::duration::max()).count();
    if (seconds >= static_cast<uint64_t>(most)) return Clock::duration::max();
    return std::chrono::duration_cast<Clock::duration>(Sec(static_cast<int64_t>(seconds)));
}

// Milliseconds until the deadline for poll, rounded up so that the deadline has passed when poll
// returns empty-handed; -1 (no limit) for the saturated deadline.
inline int poll_timeout(Clock::time_point deadline) {
    if (deadline == Clock::time_point::max()) return -1;
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

}  // namespace kp::run_clock
