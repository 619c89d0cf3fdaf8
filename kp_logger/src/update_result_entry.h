// One row of the "Update Result" block of the package logs, filled by the validation.xml writer.
#pragma once

#include <string>

namespace kp {

struct UpdateResultEntry {
    std::string device;
    std::string application;
    std::string new_version;
    std::string previous_version;  // the row leaves its line out when this is empty
};

}  // namespace kp
