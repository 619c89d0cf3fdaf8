// Update permissions of a 17th-generation server, read over Redfish from the BMC's
// identity-module attributes through one request operation (which brings the USB link up, waits
// for the BMC and takes everything down again).
//
// Six process-wide flags, one per PMDetailsFlags bit, start set and are never reset: a
// permission one call cleared stays cleared for the process. Unguarded: one thread at a time.
#pragma once

#include <cstdint>
#include <string>

// The GET of the attributes.
inline constexpr char kRedfishPMAttributesUri[] =
    "/redfish/v1/Managers/Trovik.Embedded.1/Oem/Vesk/VeskAttributes/Trovik.Embedded.1?$select="
    "Attributes/IDModule.1.AllowUpdate,Attributes/IDModule.1.BrandStatus,Attributes/"
    "IDModule.1.AllowBIOSUpdate,Attributes/IDModule.1.AllowTROVIKUpdate";

// The mask of bits 0 to 5: another BMC kind clears bits 4 and 5 without a request; an answer
// with status 200 to 299 goes to parse_redfish_pm_attributes; no answer, or a BMC that never
// became ready, sets bit 4; every call that read no attributes (no answer, another status, an
// answer without them, a failed set-up) clears bit 5, leaves the permissions and logs one line
// why. A run asked to stop before or during the call gets bits 4 and 5 alone (a ready Trovik
// that allows nothing), and the flags keep what they held. Never throws.
uint32_t get_redfish_pm_details();

// Clears the permission flags whose attribute is not exactly "Enabled", when the answer is JSON
// with "Attributes" and a brand status above 0; otherwise changes nothing. True when the answer
// is JSON whose "Attributes" is an object (the attributes were read, whatever they say).
bool parse_redfish_pm_attributes(const std::string& body);
