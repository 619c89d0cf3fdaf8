#include "pie_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "pie_config_reader.h"
#include "text_rules.h"
#include "xml_events.h"

namespace kp {

PieConfigFile::~PieConfigFile() {
    if (fd_ >= 0) ::close(fd_);
}

PieConfigFile::PieConfigFile(PieConfigFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), error_(other.error_) {}

std::optional<std::string> PieConfigFile::read_all() const {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string content;
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
        ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return content;
        auto count = static_cast<std::size_t>(n);
        if (count > kMaxPieConfigBytes - content.size()) return std::nullopt;
        content.append(buffer.data(), count);
    }
}

PieConfigFile open_pie_config(std::string_view directory) {
    std::string path = std::string(directory) + "/PIEConfig.xml";
    // O_NONBLOCK only matters for a FIFO or device under that name, which read_all refuses.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    return PieConfigFile(fd, fd < 0 ? errno : 0);
}

std::optional<PIEConfig> parse_pie_config(std::string_view directory) {
    PieConfigFile file = open_pie_config(directory);
    if (!file.is_open()) return std::nullopt;
    auto document = file.read_all();
    if (!document) return std::nullopt;
    return parse_pie_config_text(*document);
}

namespace {

// The document is UTF-8: a byte-order mark or UTF-16 is refused by the parser, and only the
// second reading, as UTF-8 text without U+FEFF, can get past a mark.
std::optional<PIEConfig> read_document(std::string_view text) {
    xml::ParseOptions options;
    options.utf8_only = true;
    return pieconfig::read_pie_config_events(xml::parse_xml_events(text, options));
}

}  // namespace

// The second reading works on the bytes already read rather than reopening the file, so both
// readings see the same document.
std::optional<PIEConfig> parse_pie_config_text(std::string_view document) {
    if (auto config = read_document(document)) return config;
    auto text = pieconfig::utf8_without_feff(document);
    if (!text) return std::nullopt;
    return read_document(*text);
}

}  // namespace kp
