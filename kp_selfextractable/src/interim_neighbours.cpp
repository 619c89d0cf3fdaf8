/*
 * Writes the release notes unpaged to standard output; rollback always returns 1.
 */
#include "interim_neighbours.h"

#include <iostream>

namespace kp {

void page_release_notes(const std::string& text) { std::cout << text << std::flush; }
uint8_t get_is_update_rollback() { return 1; }

}  // namespace kp
