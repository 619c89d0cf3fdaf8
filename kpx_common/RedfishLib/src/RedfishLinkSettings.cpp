/*
 * Holds one process-wide copy of the link settings under a mutex: readers get a copy, and a store
 * is checked in full before it replaces the copy, so a rejected store changes nothing.
 */
#include "RedfishLinkSettings.h"

#include <cctype>
#include <mutex>

#include "RedfishLib_testing.h"

namespace {

struct Stored {
    std::mutex mutex;
    RedfishLinkSettings settings;
};

Stored& stored() {
    // Never freed, so it outlives static destruction.
    static Stored* s = new Stored;
    return *s;
}

bool isRequesterLetter(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

}  // namespace

RedfishLinkSettings currentLinkSettings() {
    std::lock_guard<std::mutex> lock(stored().mutex);
    return stored().settings;
}

bool storeLinkSettings(const RedfishLinkSettings& settings) {
    // Three bytes hold at most 0xFFFFFF: 32473 passes, 16777216 fails.
    if (settings.ianaEnterpriseNumber > 0xFFFFFFU) return false;
    for (char c : settings.tokenRequester) {
        if (!isRequesterLetter(c)) return false;
    }
    if (!IsUsbVendorId(settings.usbVendorId)) return false;
    if (settings.daemonCompletionBound.count() < 0) return false;
    std::lock_guard<std::mutex> lock(stored().mutex);
    stored().settings = settings;
    return true;
}

bool IsUsbVendorId(const std::string& text) {
    if (text.size() != 4) return false;
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return false;
    }
    return true;
}

bool IsDottedIPv4(const std::string& text) {
    int parts = 0;
    size_t at = 0;
    while (parts < 4) {
        size_t digits = 0;
        unsigned value = 0;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) != 0 &&
               digits < 3) {
            value = value * 10 + static_cast<unsigned>(text[at] - '0');
            ++at;
            ++digits;
        }
        if (digits == 0 || value > 255) return false;
        if (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) != 0) {
            return false;
        }
        ++parts;
        if (parts < 4) {
            if (at >= text.size() || text[at] != '.') return false;
            ++at;
        }
    }
    // Anything after the fourth number, such as a trailing dot or a port, fails.
    return at == text.size();
}

void ResetLinkSettingsForTesting() {
    std::lock_guard<std::mutex> lock(stored().mutex);
    stored().settings = RedfishLinkSettings{};
}
