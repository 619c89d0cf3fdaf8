// Reading package.xml into a SoftwareComponent.
//
// The loaders pass the whole text through the controller side's brand rewriting before
// parsing, so that on rebranded servers the maker's names never reach the record. Nothing is
// kept between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hex_id.h"
#include "document_reading.h"
#include "software_component.h"
#include "xml_events.h"

namespace kp {

using PackageXmlResult = ReadResult<SoftwareComponent>;

// Reads a UTF-16 package.xml file (byte-order mark FE FF big-endian, any other two bytes
// little-endian). A syntax error is not a failure: the record holds what was read before it.
PackageXmlResult load_package_xml(const std::string& path);
// What load_package_xml does once the file's bytes are in memory.
PackageXmlResult read_package_xml_bytes(std::string_view bytes);

// The already decoded text; logs the brand rewriting around it. nullopt when refused.
std::optional<SoftwareComponent> parse_package_xml_text(std::string_view text);

// One pass over the text, without rewriting; nullopt when refused.
std::optional<SoftwareComponent> parse_software_component(std::string_view text);

// Append one record built from a start tag's attributes, logging those without a field.
void read_display(std::vector<Display>& list, const std::vector<xml::Attribute>& attributes);
void read_pci_info(std::vector<PCIInfo>& list, const std::vector<xml::Attribute>& attributes);
// False, and nothing appended, when "preinstallationEnvironment" or "suiteMask" does not
// convert.
bool read_operating_system(std::vector<OperatingSystem>& list,
                           const std::vector<xml::Attribute>& attributes);

}  // namespace kp
