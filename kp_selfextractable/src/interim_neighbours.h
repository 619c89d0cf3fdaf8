// Stand-ins until the release-notes pager and the rollback command are merged.
#pragma once

#include <cstdint>
#include <string>

namespace kp {

void page_release_notes(const std::string& text);
uint8_t get_is_update_rollback();

}  // namespace kp
