// The running operating system as the completed inventory names it: distribution, bitness and
// version, from the os-release file and uname's machine name (both through the platform seam).
#pragma once

#include <string>
#include <string_view>

namespace kp {

struct OsIdentity {
    std::string name;     // "SUSE Linux Enterprise Server", "Debian", "Linux" when unknown
    std::string bitness;  // "32-bit", "64-bit" or "unknown bitness"
    std::string version;  // "15.5.0", "Rolling Release (codename)", "Unknown" or the own text
    bool operator==(const OsIdentity&) const = default;
};

// Reads /etc/os-release (else /usr/lib/os-release) under the platform's root and its machine
// name.
OsIdentity identify_operating_system();

// The same from the file's text (empty when there is none) and the machine name.
OsIdentity os_identity_from(std::string_view os_release, std::string_view machine);

// The value of one os-release variable, unquoted; empty when it is not there.
std::string os_release_value(std::string_view os_release, std::string_view key);

}  // namespace kp
