// Removal of a folder tree that this run made, without following links.
#pragma once

#include <string>
#include <system_error>

namespace kp {

// Removes `path` and, when it is a real folder, everything below it. Links are removed, never
// followed; a link at `path` itself is removed as a link. The first error met, after trying the
// rest.
std::error_code remove_tree(const std::string& path);

// Removes everything below the folder `path` (not a link) as remove_tree does, and keeps the
// folder itself.
std::error_code empty_tree(const std::string& path);

}  // namespace kp
