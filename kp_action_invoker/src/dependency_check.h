// Version comparison and the dependency checks of package validation.
//
// Version texts are whatever the package and the plug-in's inventory carry (letter-and-digit
// revisions, dotted numbers, numbers joined by hyphens); the comparison needs no knowledge of
// their scheme. The activation rules compare versions their own way and share nothing of this.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "inventory.h"
#include "software_component.h"

namespace kp {

// 1 when `new_version` is greater than `current`, 0 when the two texts are identical byte for
// byte, -1 otherwise: also when they differ as texts while every part compares equal ("1.0"
// against "1.0.0"). Parts are cut at '.', '_' and '-'; two numeric parts compare as signed
// 64-bit numbers (a part that does not parse, such as one in non-ASCII digits, counts as 0),
// any other pair as byte strings. Callers pass (installed, packaged or required).
int8_t version_compare(std::string_view current, std::string_view new_version);

// The parts of a version text: every piece before a separator, empty ones too, and the piece
// after the last separator when it is not empty ("1..2" gives 1, "", 2; "1.2." gives 1, 2).
// The parts are slices of `text`.
std::vector<std::string_view> split_version(std::string_view text);

// Appends one "0" part.
void pad_version(std::vector<std::string_view>& parts);

// True when every character of the part is a Unicode number (Nd, Nl, No); true when empty.
bool is_numeric_part(std::string_view part);

// The system identifier with one leading "0x" (lower-case x only) removed.
std::string_view strip_system_id_prefix(std::string_view system_id);

// True when the model's systemID names the system identifier (already stripped of "0x"),
// hexadecimal digits compared without regard to case.
bool system_id_matches(std::string_view model_system_id, std::string_view system_id);

// True when `models` is empty or one model's systemID matches the identifier after removing one
// leading "0x".
bool match_system_id(const std::vector<BrandModel>& models, std::string_view system_id);

// True when one entry equals `installed` in its versions, vendor, architecture and build number.
bool check_os_dependency(const std::vector<OperatingSystem>& list,
                         const OperatingSystem& installed);

// True when one entry equals the device in its four PCI identifiers, compared upper-cased.
bool dep_pciinfo_check(const std::vector<PCIInfo>& list, const InventoryDevice& device);

// Evaluates every soft and hard dependency of every package device whose own device is in
// `inventory` (the devices a selective update kept) against the system identifier and
// `dependency_devices` (the whole inventory: a selected device may depend on one the selection
// left out): 4 when a hard dependency is unmet, else 13 when a soft one is, else 0. A package
// device the selection left out is not judged.
uint8_t device_check(const std::vector<SupportedDevice>& devices, const SVMInventory& inventory,
                     const std::vector<InventoryDevice>& dependency_devices,
                     std::string_view system_id);

}  // namespace kp
