/*
 * Works out which kind of host the code runs on from the first line of a release file and from the
 * system name, and keeps the answer in a heap object that the free functions reach through a
 * raw-pointer holder. CreateOSVersion builds and initializes that object once. While the holder is
 * empty, the getters answer OS_TYPE_LINUX or 0. DeleteOSVersionHolder frees the object, while
 * ResetOSVersionHolder only drops the pointer.
 */
#include "KVTOperatingSystemVersion.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <string>
#include <string_view>

#include "fd_io.h"
#include "platform.h"

namespace {

constexpr std::string_view kReleaseFile = "/etc/vmware-release";
constexpr std::string_view kEsxMarker = "VMware ESX";
constexpr std::string_view kVmkernel = "VMkernel";
// A release file's first line is short; a file without line feeds (or a device put in its
// place) is not read beyond this.
constexpr size_t kFirstLineLimit = 4096;

// O_NONBLOCK: a FIFO in the file's place must not stall the detection.
std::string first_line(const std::string& path) {
    kp::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    std::string text;
    if (!fd.valid()) return text;
    char chunk[512];
    // Reads in 512-byte chunks until a line feed arrives or the limit is passed, so at most
    // kFirstLineLimit + 511 bytes are taken.
    while (text.size() < kFirstLineLimit && text.find('\n') == std::string::npos) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        // An interrupted read is retried.
        if (n < 0 && errno == EINTR) continue;
        // End of file or any other error, EAGAIN from an empty FIFO included, keeps what was read
        // so far.
        if (n <= 0) break;
        text.append(chunk, static_cast<size_t>(n));
    }
    // With no line feed, find gives npos and substr keeps the whole text; a file that cannot be
    // opened gives the empty string, which holds no marker.
    return text.substr(0, text.find('\n'));
}

bool is_vmkernel(const std::string& system_name) {
    // The length test comes first, so the case-blind compare becomes an exact match: "vmkernel"
    // counts, "VMkernel2" does not.
    return system_name.size() == kVmkernel.size() &&
           ::strncasecmp(system_name.c_str(), kVmkernel.data(), kVmkernel.size()) == 0;
}

}  // namespace

bool KVTLXOperatingSystemVersion::Initialize() {
    if (first_line(kp::system_path(kReleaseFile)).find(kEsxMarker) != std::string::npos) {
        os_type_ = OS_TYPE_ESX;
    }
    if (is_vmkernel(kp::system_name())) os_type_ = OS_TYPE_VMKERNEL;
    return true;
}

KVTString KVTLXOperatingSystemVersion::GetVersionString() {
    KVTString text;
    for (size_t i = 0; i < std::size(version_); ++i) {
        if (i != 0) text += ".";
        text.Format(version_[i], KVTString("%d"));
    }
    text += "-";
    text += extra_;
    return text;
}

KVTString KVTLXOperatingSystemVersion::SetDefaultVersion() {
    default_version_ = KVTString("6.5");
    return default_version_;
}

bool CreateOSVersion(KVTOSVersionHolder& holder) {
    // A second call keeps the existing object, so nothing is detected again or replaced.
    if (holder != nullptr) return true;
    holder = new KVTLXOperatingSystemVersion();
    holder->Initialize();
    return true;
}

int GetOSType(const KVTOSVersionHolder& holder) {
    return holder == nullptr ? OS_TYPE_LINUX : holder->GetType();
}

void ResetOSVersionHolder(KVTOSVersionHolder& holder) {
    holder = nullptr;
}

void DeleteOSVersionHolder(KVTOSVersionHolder& holder) {
    // Deleting null does nothing, so calling this on an empty holder just leaves it empty.
    delete holder;
    holder = nullptr;
}

int GetOSValue1(const KVTOSVersionHolder& holder) {
    return holder == nullptr ? 0 : holder->GetValue1();
}
int GetOSValue2(const KVTOSVersionHolder& holder) {
    return holder == nullptr ? 0 : holder->GetValue2();
}
int GetOSValue3(const KVTOSVersionHolder& holder) {
    return holder == nullptr ? 0 : holder->GetValue3();
}
KVTOperatingSystemVersion* GetOSVersionObject(const KVTOSVersionHolder& holder) {
    return holder;
}
