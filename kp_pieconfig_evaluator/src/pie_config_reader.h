// Builds the PIEConfig record from the events of one parse of PIEConfig.xml.
#pragma once

#include <optional>
#include <vector>

#include "pie_config.h"
#include "xml_events.h"

namespace kp::pieconfig {

// nullopt when the parse reported an error, did not reach the end of the document, or the
// document is a bare Command or Output element.
std::optional<PIEConfig> read_pie_config_events(const std::vector<xml::Event>& events);

}  // namespace kp::pieconfig
