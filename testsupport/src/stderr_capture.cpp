/*
 * Redirects descriptor 2 into a truncated file from construction until restore(), which the
 * destructor or text() runs once; text() then reads the file back.
 */
#include "stderr_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "files.h"

namespace kp::test {

StderrCapture::StderrCapture(std::string path) : path_(std::move(path)) {
    // Flushing first sends stdio output buffered earlier to the old stderr, not into the file.
    std::fflush(stderr);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot open " + path_);
    saved_ = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
}

StderrCapture::~StderrCapture() { restore(); }

std::string StderrCapture::text() {
    restore();
    return read_file(path_);
}

void StderrCapture::restore() {
    // saved_ of -1 marks the capture as ended, so a second call does nothing.
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
}

}  // namespace kp::test
