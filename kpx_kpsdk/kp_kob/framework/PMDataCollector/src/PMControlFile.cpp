// The identity module's control file: whitespace-separated tokens, each of which may switch one
// permission byte.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "PMDetails.h"
#include "PMDetails_testing.h"
#include "fd_io.h"

namespace {

// The four permission bytes, all 1 when the process starts; never reset.
uint8_t g_permissions[4] = {1, 1, 1, 1};

constexpr int kMaxAttempts = 101;
constexpr size_t kMaxTokenChars = 1023;
constexpr std::string_view kControlFile = "kob/KOBCtrl.xml";

struct Element {
    std::string_view text;
    unsigned bit;
    uint8_t value;
};

// Tested in this order; the first one a token holds applies.
constexpr std::array<Element, 8> kElements = {{
    {"<ALLOW_UPDATES>YES</ALLOW_UPDATES>", 0, 1},
    {"<ALLOW_UPDATES>NO</ALLOW_UPDATES>", 0, 0},
    {"<ALLOW_BIOS_UPDATE>YES</ALLOW_BIOS_UPDATE>", 1, 1},
    {"<ALLOW_BIOS_UPDATE>NO</ALLOW_BIOS_UPDATE>", 1, 0},
    {"<ALLOW_TROVIK_UPDATE>YES</ALLOW_TROVIK_UPDATE>", 2, 1},
    {"<ALLOW_TROVIK_UPDATE>NO</ALLOW_TROVIK_UPDATE>", 2, 0},
    {"<ALLOW_JV_UPDATE>YES</ALLOW_JV_UPDATE>", 3, 1},
    {"<ALLOW_JV_UPDATE>NO</ALLOW_JV_UPDATE>", 3, 0},
}};

// Bytes one at a time from a file or from memory; -1 at the end or after a read error.
class ByteSource {
public:
    ByteSource(const char* text, size_t size) : data_(text), size_(size) {}
    explicit ByteSource(int fd) : fd_(fd) {}

    int next() {
        if (at_ == size_ && !refill()) return -1;
        return static_cast<unsigned char>(data_[at_++]);
    }
    void unget() { --at_; }
    // The errno of a read that failed, else 0.
    int error() const { return error_; }

private:
    bool refill() {
        if (fd_ < 0) return false;
        ssize_t n = 0;
        do {
            n = ::read(fd_, buffer_.data(), buffer_.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) error_ = errno;
        data_ = buffer_.data();
        at_ = 0;
        size_ = n > 0 ? static_cast<size_t>(n) : 0;
        if (size_ == 0) fd_ = -1;
        return size_ != 0;
    }

    const char* data_ = nullptr;
    size_t size_ = 0;
    size_t at_ = 0;
    int fd_ = -1;
    int error_ = 0;
    std::array<char, 4096> buffer_{};
};

bool is_blank(int c) {
    return std::isspace(c) != 0;
}

void apply_token(std::string token) {
    // Compared as text: a zero byte ends the token.
    token.resize(strnlen(token.c_str(), token.size()));
    for (char& c : token) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const Element& e : kElements) {
        if (token.find(e.text) != std::string::npos) {
            g_permissions[e.bit] = e.value;
            return;
        }
    }
}

// Up to 101 attempts, each one token of at most 1023 characters after any blanks (however many:
// the file is read as far as its tokens go, never cut at a size); an attempt that finds only
// blanks before the end is used up, and the end stops the reading.
void apply_tokens(ByteSource& source) {
    bool at_end = false;
    for (int attempt = 0; attempt < kMaxAttempts && !at_end; ++attempt) {
        int c = source.next();
        while (c >= 0 && is_blank(c)) c = source.next();
        if (c < 0) {
            at_end = true;
            continue;
        }
        std::string token(1, static_cast<char>(c));
        while (token.size() < kMaxTokenChars) {
            c = source.next();
            if (c < 0) {
                at_end = true;
                break;
            }
            if (is_blank(c)) {
                source.unget();
                break;
            }
            token.push_back(static_cast<char>(c));
        }
        apply_token(std::move(token));
    }
}

}  // namespace

void ReadPMControlFile(const std::string& folder) {
    const std::string path = folder + "/" + std::string(kControlFile);
    kp::UniqueFd fd = kp::open_for_reading(path, O_NOFOLLOW);
    if (fd.valid()) (void)ApplyPMControlFile(fd.get());
}

int ApplyPMControlFile(int fd) {
    ByteSource source(fd);
    apply_tokens(source);
    return source.error();
}

void ApplyPMControlText(const char* text, size_t size) {
    ByteSource source(text, size);
    apply_tokens(source);
}

uint32_t PMPermissionFlags() {
    uint32_t flags = 0;
    for (unsigned bit = 0; bit < 4; ++bit)
        if (g_permissions[bit] != 0) flags |= 1U << bit;
    return flags;
}

void ResetPMPermissionsForTesting() {
    std::fill(std::begin(g_permissions), std::end(g_permissions), uint8_t{1});
}
