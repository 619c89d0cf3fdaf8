// Which family of operating system the secure-update code runs on: the kernel's system name,
// then a fixed list of release files under the system root.
#include <strings.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

#include "SecureUpdateDiag.h"
#include "USBDevice.h"
#include "fd_io.h"
#include "platform.h"

namespace {

// A line is examined up to this many characters; a longer one ends the reading of its file.
constexpr size_t kLineLimit = 1023;

bool exists(std::string_view fixed_path) {
    struct stat st {};
    return ::stat(kp::system_path(fixed_path).c_str(), &st) == 0;
}

// Calls `line` with each line of the file (without its line feed) until it returns true; true
// when it did. A file that does not open reads as one empty line; a read error ends the file.
bool any_line(std::string_view fixed_path, const std::function<bool(std::string_view)>& line) {
    kp::UniqueFd fd = kp::open_for_reading(kp::system_path(fixed_path));
    if (!fd.valid()) return line(std::string_view());
    std::string current;
    bool found = false;
    bool done = false;
    kp::read_chunks(fd.get(), [&](std::string_view chunk) {
        for (char c : chunk) {
            if (c == '\n') {
                found = line(current);
                current.clear();
                if (found) break;
                continue;
            }
            if (current.size() == kLineLimit) {
                // A longer line: its first characters are examined, and nothing after them.
                found = line(current);
                done = true;
                break;
            }
            current.push_back(c);
        }
        return !found && !done;
    });
    if (!found && !done && !current.empty()) found = line(current);
    return found;
}

bool first_line_has(std::string_view first_line, std::string_view text) {
    return first_line.find(text) != std::string_view::npos;
}

std::string first_line_of(std::string_view fixed_path) {
    std::string first;
    any_line(fixed_path, [&first](std::string_view line) {
        first = line;
        return true;
    });
    return first;
}

bool any_line_has(std::string_view fixed_path, std::string_view marker) {
    return any_line(fixed_path, [marker](std::string_view line) {
        return line.find(marker) != std::string_view::npos;
    });
}

}  // namespace

bool USBDevice::getLinuxOSVer() {
    if (osType != OSTYPE_UNSET) {
        SECUPD_DIAG("getLinuxOSVer OS Version previously set");
        return true;
    }
    // Never raises its own rights: detection needs to run as the superuser already.
    if (kp::effective_uid() != 0) {
        SECUPD_DIAG("getLinuxOSVer:user is not root");
        return false;
    }
    auto found = [this](USBDeviceOSType type, std::string_view message) {
        osType = type;
        SECUPD_DIAG(message);
        return true;
    };
    if (::strcasecmp(kp::system_name().c_str(), "VMkernel") == 0)
        return found(OSTYPE_ESXI, "getLinuxOSVer: ESXi Found");
    if (exists("/etc/vmware-release")) {
        if (first_line_has(first_line_of("/etc/vmware-release"), "VMware ESX "))
            return found(OSTYPE_ESX, "getLinuxOSVer: ESX Found");
        SECUPD_DIAG("getLinuxOSVer: Unrecognized VMWare Found");
    }
    if (exists("/etc/redhat-release")) {
        const std::string first = first_line_of("/etc/redhat-release");
        if (first_line_has(first, "Red Hat"))
            return found(OSTYPE_REDHAT, "getLinuxOSVer REDHAT found");
        if (first_line_has(first, "XenServer"))
            return found(OSTYPE_XENSERVER, "getLinuxOSVer Xenserver found");
        if (exists("/wnx-version")) {
            if (any_line_has("/wnx-version", "WNX_MAJOR_VERSION"))
                return found(OSTYPE_NEW_ELI, "getLinuxOSVer: NEW ELI(QVR) Found");
        } else if (first_line_has(first, "Cent")) {
            return found(OSTYPE_CENTOS, "getLinuxOSVer CentOS found");
        }
    }
    if (exists("/etc/SuSE-release")) return found(OSTYPE_SLES, "getLinuxOSVer: SLES Found");
    if (exists("/VERSION") && any_line_has("/VERSION", "WNX_MAJOR_VERSION"))
        return found(OSTYPE_ELI, "getLinuxOSVer: ELI(WNX) Found");
    if (exists("/VER_INFO") && any_line_has("/VER_INFO", "QVR_MAJOR_VERSION"))
        return found(OSTYPE_ELI, "getLinuxOSVer: ELI(QVR) Found");
    return found(OSTYPE_REDHAT, "getLinuxOSVer: Unsupported OS, defaulting to REDHAT");
}
