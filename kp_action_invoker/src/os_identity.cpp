/*
 * Derives the distribution name, bitness and version shown for the running system.
 * identify_operating_system takes the first os-release file that reads within the size limit and
 * passes its text, with the machine name, to os_identity_from. That function reads ID once and
 * uses it both to pick a fixed display name (else NAME, else "Linux") and to choose the
 * rolling-release fallback for a missing VERSION_ID. Every variable is fetched with
 * os_release_value, which scans all lines and unquotes values shell-style.
 */
#include "os_identity.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "document_reading.h"
#include "platform.h"
#include "text.h"

namespace kp {
namespace {

// Names the identification shows for the distributions packages are usually made for, by their
// os-release ID; any other distribution shows its own NAME.
constexpr std::pair<std::string_view, std::string_view> kNames[] = {
    {"rhel", "Red Hat Enterprise Linux"},
    {"sles", "SUSE Linux Enterprise Server"},
    {"sled", "SUSE Linux Enterprise Desktop"},
    {"opensuse-leap", "openSUSE"},
    {"opensuse-tumbleweed", "openSUSE"},
    {"centos", "CentOS"},
    {"ol", "Oracle Linux"},
    {"rocky", "Rocky Linux"},
    {"almalinux", "AlmaLinux"},
    {"fedora", "Fedora"},
    {"debian", "Debian"},
    {"ubuntu", "Ubuntu"},
    {"arch", "Arch Linux"},
};

// Distributions without release numbers.
constexpr std::string_view kRolling[] = {"arch", "opensuse-tumbleweed", "gentoo", "manjaro",
                                         "endeavouros", "void"};

// Machine names are matched exactly and case-sensitively; an unlisted one gives "unknown bitness".
constexpr std::string_view k64Bit[] = {"x86_64", "amd64",   "aarch64", "arm64",       "ppc64",
                                       "ppc64le", "s390x",  "riscv64", "sparc64",     "mips64",
                                       "mips64el", "ia64",  "alpha",   "loongarch64"};
constexpr std::string_view k32Bit[] = {"i386", "i486",  "i586", "i686",   "x86",    "armv6l",
                                       "armv7l", "armv7", "arm",  "armhf",  "armel",  "ppc",
                                       "s390",   "mips",  "mipsel", "riscv32", "sparc"};

template <size_t N>
bool listed(const std::string_view (&list)[N], std::string_view value) {
    return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

// A shell-style value: double quotes (backslash escapes $ " \ and `), single quotes, bare words.
std::string unquote(std::string_view raw) {
    std::string out;
    // quote holds the quote character currently open, or 0 outside quotes; an unterminated quote
    // just runs to the end of the text.
    char quote = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        // Inside single quotes every character is literal, backslash included, until the closing
        // quote.
        if (quote == '\'') {
            if (c == '\'') quote = 0; else out += c;
        } else if (c == '\\' && i + 1 < raw.size() &&
                   (quote == 0 || std::string_view("$\"\\`").find(raw[i + 1]) != std::string_view::npos)) {
            out += raw[++i];
        } else if (c == '"' && quote == '"') {
            quote = 0;
        } else if ((c == '"' || c == '\'') && quote == 0) {
            quote = c;
        } else if (quote == 0 && (c == ' ' || c == '\t' || c == '\r')) {
            // An unquoted blank ends the value, so ID=rhel # note gives "rhel".
            break;
        } else {
            out += c;
        }
    }
    return out;
}

std::string_view trim_left(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

std::optional<uint64_t> release_number(std::string_view part) {
    // A part starting with '+' is refused before parse_unsigned sees it.
    return parse_unsigned<uint64_t>(part.starts_with('+') ? std::string_view() : part);
}

// "15.5" shows as "15.5.0": up to three release numbers, all of them decimal.
std::optional<std::string> numbered_version(std::string_view text) {
    // Numbers that are not given stay zero, so "12" shows as "12.0.0".
    std::array<uint64_t, 3> numbers{};
    size_t count = 0;
    for (size_t start = 0;; ++count) {
        size_t dot = text.find('.', start);
        std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        auto n = release_number(part);
        if (!n || count == numbers.size()) return std::nullopt;
        numbers[count] = *n;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." +
           std::to_string(numbers[2]);
}

std::string version_of(std::string_view os_release, std::string_view id) {
    // An empty VERSION_ID gives "Unknown" unless the ID is a rolling distribution; a VERSION_ID
    // that is not a release number is shown as it stands.
    std::string version = os_release_value(os_release, "VERSION_ID");
    if (version.empty()) {
        if (!listed(kRolling, id)) return "Unknown";
        std::string codename = os_release_value(os_release, "VERSION_CODENAME");
        return codename.empty() ? "Rolling Release" : "Rolling Release (" + codename + ")";
    }
    return numbered_version(version).value_or(version);
}

// The fixed table is consulted before NAME, so a listed ID always shows the same name whatever
// NAME says.
std::string name_of(std::string_view os_release, std::string_view id) {
    for (const auto& [key, name] : kNames) {
        if (key == id) return std::string(name);
    }
    std::string name = os_release_value(os_release, "NAME");
    return name.empty() ? "Linux" : name;
}

std::string bitness_of(std::string_view machine) {
    if (listed(k64Bit, machine)) return "64-bit";
    if (listed(k32Bit, machine)) return "32-bit";
    return "unknown bitness";
}

// Larger than any os-release file; a bigger one is not what it claims to be.
constexpr size_t kMaxOsReleaseBytes = 64 * 1024;

// A file that is missing, unreadable or larger than the limit falls through to the next path. When
// both fail the text is empty, which yields "Linux", "unknown"-free bitness from the machine name
// and the version "Unknown".
std::string read_os_release() {
    for (std::string_view path : {"/etc/os-release", "/usr/lib/os-release"}) {
        DocumentFile file = read_document_file(system_path(path));
        if (file.bytes && file.bytes->size() <= kMaxOsReleaseBytes) return std::move(*file.bytes);
    }
    return std::string();
}

}  // namespace

// The key matches only when '=' follows it directly, so "ID" does not pick up "ID_LIKE=..." or
// "VERSION_ID=...".
std::string os_release_value(std::string_view os_release, std::string_view key) {
    std::string value;  // the last assignment wins, as in a shell
    while (!os_release.empty()) {
        size_t end = os_release.find('\n');
        std::string_view line = trim_left(os_release.substr(0, end));
        // A last line without a newline is consumed whole, which ends the loop.
        os_release.remove_prefix(end == std::string_view::npos ? os_release.size() : end + 1);
        if (line.starts_with(key) && line.substr(key.size()).starts_with('='))
            value = unquote(line.substr(key.size() + 1));
    }
    return value;
}

OsIdentity os_identity_from(std::string_view os_release, std::string_view machine) {
    const std::string id = os_release_value(os_release, "ID");
    return {name_of(os_release, id), bitness_of(machine), version_of(os_release, id)};
}

OsIdentity identify_operating_system() {
    return os_identity_from(read_os_release(), machine_name());
}

}  // namespace kp
