// Everything a command writes to its standard output and error, read while it runs (a full pipe
// must not hold it up) and kept up to kMaxCapturedBytes a stream, the rest dropped; what is kept
// goes to files in the run's folder as it comes (captured_stream.h). The only place that handles
// the command's output.
//
// The pipes are read in the run's own wait (add_to, read_ready), so that one poll watches the
// output, the command's news and the package's signals together. After the command has ended they
// are drained for a bounded time only: a process it left behind (in another session, not waited
// for) may hold them open for ever.
#pragma once

#include <poll.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "captured_stream.h"
#include "fd_io.h"

namespace kp {

class CapturedOutput {
public:
    CapturedOutput(UniqueFd out, UniqueFd err, const std::string& folder);

    // Adds a poll entry for each stream still open.
    void add_to(std::vector<pollfd>& fds) const;

    // Reads what is there now on the stream that `ready` names, when it is one of them.
    void read_ready(const pollfd& ready);

    // Reads until both pipes reach end of file or the grace runs out, then closes them.
    void drain(std::chrono::milliseconds grace);

    bool failed() const { return out_.failed || err_.failed; }
    CapturedStream take_stdout() { return out_.bytes.take(); }
    CapturedStream take_stderr() { return err_.bytes.take(); }

private:
    struct Stream {
        Stream(UniqueFd pipe, const std::string& folder) : fd(std::move(pipe)), bytes(folder) {}
        UniqueFd fd;
        StreamCapture bytes;
        bool failed = false;
        bool open() const { return fd.valid(); }
    };

    // Reads what is there now; closes the stream at end of file or on an error.
    void read_some(Stream& s);

    static constexpr size_t kChunk = 64 * 1024;
    Stream out_;
    Stream err_;
    std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(kChunk);
};

}  // namespace kp
