#pragma once

#include <string>

namespace kp::test {

// Routes file descriptor 2 into a file while it lives, so a test can read what code under test
// wrote to standard error.
class StderrCapture {
public:
    explicit StderrCapture(std::string path);
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Ends the capture and returns what was written.
    std::string text();

private:
    void restore();
    std::string path_;
    int saved_ = -1;
};

}  // namespace kp::test
