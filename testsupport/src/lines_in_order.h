// Whether some lines appear among others in a given order, other lines allowed between them;
// a failure names the first line missing and shows all of them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kp::test {

inline ::testing::AssertionResult lines_in_order(const std::vector<std::string>& lines,
                                                 const std::vector<std::string>& expected) {
    auto at = lines.begin();
    for (const std::string& line : expected) {
        at = std::find(at, lines.end(), line);
        if (at == lines.end()) {
            std::string all;
            for (const auto& l : lines) all += "\n  [" + l + "]";
            return ::testing::AssertionFailure()
                   << "missing or out of order: [" << line << "]; lines:" << all;
        }
        ++at;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace kp::test
