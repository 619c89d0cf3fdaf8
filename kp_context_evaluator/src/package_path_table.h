// The element paths of package.xml the reader acts on, and what each start tag does.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "software_component.h"
#include "xml_events.h"

namespace kp::package {

using Attributes = std::vector<xml::Attribute>;

struct PathRow {
    // Runs at the start tag; false refuses the document.
    std::function<bool(SoftwareComponent&, const Attributes&)> start;
    // Display rows only: the list whose last entry a CDATA section fills; null when the
    // record that holds it is missing.
    std::function<std::vector<Display>*(SoftwareComponent&)> display_list;
    // Display rows whose text the root also keeps (name_text, description_text).
    std::string SoftwareComponent::*copy_to = nullptr;
};

// The row of an element path such as "/SoftwareComponent/Name/Display"; null when none.
const PathRow* find_path_row(std::string_view path);

}  // namespace kp::package
