/*
 * Serves two Stream records, one per pipe, through the caller's poll loop. add_to lists the open
 * ones, and read_ready passes a ready descriptor to read_some. read_some does one read into the
 * shared 64 KiB buffer and appends the bytes to that stream's StreamCapture. drain runs its own
 * poll until both pipes close or the deadline passes.
 */
#include "command_output.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "run_clock.h"

namespace kp {

using namespace run_clock;

CapturedOutput::CapturedOutput(UniqueFd out, UniqueFd err, const std::string& folder)
    : out_(std::move(out), folder), err_(std::move(err), folder) {}

void CapturedOutput::add_to(std::vector<pollfd>& fds) const {
    for (const Stream* s : {&out_, &err_})
        if (s->open()) fds.push_back({s->fd.get(), POLLIN, 0});
}

void CapturedOutput::read_ready(const pollfd& ready) {
    if (ready.revents == 0) return;
    for (Stream* s : {&out_, &err_})
        if (s->open() && s->fd.get() == ready.fd) read_some(*s);
}

void CapturedOutput::drain(std::chrono::milliseconds grace) {
    const auto deadline = saturating_deadline(Clock::now(), grace);
    while (out_.open() || err_.open()) {
        std::vector<pollfd> fds;
        add_to(fds);
        const int ready = ::poll(fds.data(), fds.size(), poll_timeout(deadline));
        if (ready < 0 && errno == EINTR) continue;
        // A timeout or a poll error ends draining; both pipes are closed either way.
        if (ready <= 0) break;
        for (const pollfd& p : fds) read_ready(p);
    }
    out_.fd.reset();
    err_.fd.reset();
}

void CapturedOutput::read_some(Stream& s) {
    for (;;) {
        const ssize_t n = ::read(s.fd.get(), buffer_.get(), kChunk);
        if (n < 0 && errno == EINTR) continue;
        // EAGAIN leaves the stream open for a later poll.
        if (n < 0 && errno == EAGAIN) return;
        if (n <= 0) {
            if (n < 0) s.failed = true;
            s.fd.reset();
            return;
        }
        s.bytes.append(std::string_view(buffer_.get(), static_cast<size_t>(n)));
        // Exactly one read per readiness, so a busy stream cannot starve the other.
        return;
    }
}

}  // namespace kp
