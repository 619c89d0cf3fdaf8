/*
 * Reads the optional trust file into TLS settings: ReadBmcTrustSettings opens it without following
 * links, checks type, owner and write bits on the open descriptor, and reads it up to 64 KiB;
 * parse then walks its lines while apply accepts each key once. Every failure gives no settings
 * and, except for an absent file, one debug line saying the system trust store is used.
 */
#include "RedfishTrustSettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string_view>

#include "RedfishUtils.h"
#include "platform.h"

namespace {

// Far more than three settings need; a larger file is not this file.
constexpr size_t kTrustSettingsLimit = 64 * 1024;
constexpr std::string_view kBlanks = " \t\r";

std::string_view trimmed(std::string_view text) {
    const size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    // A non-blank was found, so find_last_not_of cannot return npos and the length is at least
    // one.
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

bool isAbsolutePath(std::string_view value) {
    return !value.empty() && value.front() == '/' &&
           std::none_of(value.begin(), value.end(),
                        [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

// A DNS name: it goes into the URL and the library's name-to-address entry as it is.
bool isHostName(std::string_view value) {
    return !value.empty() && value.size() <= 253 && value.front() != '-' &&
           value.front() != '.' && std::all_of(value.begin(), value.end(), [](unsigned char c) {
               return std::isalnum(c) != 0 || c == '-' || c == '.';
           });
}

// Stores one setting; false for an unknown key, a bad value or a key given twice.
bool apply(std::string_view key, std::string_view value, RedfishTlsSettings& tls) {
    // A key is accepted only while its field is empty, so a repeated key fails the parse rather
    // than overwriting the first value.
    if (key == "ca_file" && tls.ca_file.empty() && isAbsolutePath(value)) {
        tls.ca_file = value;
        return true;
    }
    if (key == "ca_folder" && tls.ca_dir.empty() && isAbsolutePath(value)) {
        tls.ca_dir = value;
        return true;
    }
    if (key == "certificate_name" && !tls.expected_name && isHostName(value)) {
        tls.expected_name = std::string(value);
        return true;
    }
    return false;
}

// The settings of the text; the number of the first bad line in `badLine` otherwise.
std::optional<RedfishTlsSettings> parse(std::string_view text, int& badLine) {
    RedfishTlsSettings tls;
    int number = 0;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = trimmed(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Blank and comment lines are counted too, so the reported number matches the file's own
        // line.
        ++number;
        if (line.empty() || line.front() == '#') continue;
        const size_t equals = line.find('=');
        // Only the first '=' splits: "ca_file = /a=b" gives key "ca_file" and value "/a=b".
        if (equals == std::string_view::npos ||
            !apply(trimmed(line.substr(0, equals)), trimmed(line.substr(equals + 1)), tls)) {
            badLine = number;
            return std::nullopt;
        }
    }
    return tls;
}

// Root's own file: anyone else who could write it could make the package trust their BMC.
bool isRootsOwnFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void logIgnored(const std::string& path, const std::string& why) {
    KPX_DEBUG_LOG("Ignored %s: %s; the BMC is verified against the system trust store",
                  path.c_str(), why.c_str());
}

}  // namespace

std::optional<RedfishTlsSettings> ReadBmcTrustSettings() {
    const std::string path = kp::system_path(kBmcTrustSettingsPath);
    // A symbolic link fails with ELOOP; O_NONBLOCK keeps the open from waiting on a FIFO, which
    // fstat then rejects as not regular.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // An absent file or directory is the usual case and logs nothing.
        if (errno != ENOENT && errno != ENOTDIR) {
            logIgnored(path, "it cannot be opened as a regular file (" +
                                 std::string(errno == ELOOP ? "a symbolic link" : "no access") +
                                 ")");
        }
        return std::nullopt;
    }
    struct stat st {};
    std::string text;
    // Checked on the open descriptor, so the file checked is the one read.
    bool usable = ::fstat(fd, &st) == 0 && isRootsOwnFile(st);
    if (usable) {
        char buffer[4096];
        ssize_t n = 0;
        // The loop ends once the text passes the limit, at most one buffer beyond it.
        while (text.size() <= kTrustSettingsLimit && (n = ::read(fd, buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<size_t>(n));
        }
        // A text of exactly 64 KiB is read; one byte more, or a read error, rejects the file.
        if (n < 0 || text.size() > kTrustSettingsLimit) {
            ::close(fd);
            logIgnored(path, "it cannot be read whole (at most 64 KiB)");
            return std::nullopt;
        }
    }
    ::close(fd);
    if (!usable) {
        logIgnored(path, "it is not a regular file owned by root and writable by root alone");
        return std::nullopt;
    }
    int badLine = 0;
    std::optional<RedfishTlsSettings> tls = parse(text, badLine);
    if (!tls) {
        logIgnored(path, "line " + std::to_string(badLine) +
                             " is no ca_file=, ca_folder= or certificate_name= setting with an "
                             "absolute path or a host name, or repeats one");
    }
    return tls;
}
