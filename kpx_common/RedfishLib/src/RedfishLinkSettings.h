// Values of the USB link that belong to the BMC's maker rather than to this code. The product
// runs with the defaults; they can be changed before the library is used.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

struct RedfishLinkSettings {
    // The maker's IANA enterprise number, sent in the request for the BMC's HTTPS port on the
    // link (three bytes). A BMC that does not know it fails the request and port 443 is used.
    uint32_t ianaEnterpriseNumber = 32473;
    // Four letters that name this package to the BMC when it asks for a bearer token; the BMC
    // decides whether it hands one to that name.
    std::array<char, 4> tokenRequester = {'K', 'P', 'K', 'G'};
    // How long the ESXi road waits for the host daemon's completion file.
    std::chrono::seconds daemonCompletionBound{120};
    // The maker's USB vendor id, four hexadecimal digits, as lsusb lists it.
    std::string usbVendorId = "ffff";
};

RedfishLinkSettings currentLinkSettings();
// False, and nothing changed, when a value cannot be sent as it must be: an enterprise number
// above three bytes, a requester that is not four printable letters or digits, a vendor id that
// is not exactly four hexadecimal digits, or a negative bound.
bool storeLinkSettings(const RedfishLinkSettings& settings);

// True for exactly four hexadecimal digits.
bool IsUsbVendorId(const std::string& text);
// True for four decimal numbers from 0 to 255 joined by dots and nothing else.
bool IsDottedIPv4(const std::string& text);
