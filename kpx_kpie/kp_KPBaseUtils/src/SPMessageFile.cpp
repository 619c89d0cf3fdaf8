#include "SPMessageFile.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "SPMessageFile_testing.h"
#include "SPModuleFile.h"

namespace {

// Keys compare as bytes. The lock lets catalogues be opened from any thread.
struct MessageCache {
    std::mutex mutex;
    std::map<std::string, SPMessageMap> entries;
};

MessageCache& message_cache() {
    static MessageCache cache;
    return cache;
}

constexpr std::wstring_view kMessageIdTag = L"MessageId=";
constexpr std::wstring_view kLanguageTag = L"Language=";

// The text split at line feeds; runs of line feeds leave no empty line.
std::vector<std::wstring_view> catalogue_lines(std::wstring_view text) {
    std::vector<std::wstring_view> lines;
    while (!text.empty()) {
        const size_t end = std::min(text.find(L'\n'), text.size());
        if (end > 0) lines.push_back(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return lines;
}

// Too short to hold anything, or a comment: its last ";" is its first character.
bool skipped(std::wstring_view line) {
    return line.size() < 2 || line.rfind(L';') == 0;
}

size_t next_unskipped(const std::vector<std::wstring_view>& lines, size_t from) {
    while (from < lines.size() && skipped(lines[from])) ++from;
    return from;
}

// The decimal number that starts the text (strtol, base 10), 0 when there is none, held to the
// range of a 32-bit id.
int32_t message_id(std::wstring_view text) {
    const std::string narrow = WideToUTF8(text);
    const long value = std::strtol(narrow.c_str(), nullptr, 10);
    return static_cast<int32_t>(std::clamp<long>(value, INT32_MIN, INT32_MAX));
}

// The text of the record's last block in `language` or "en", if any.
std::optional<std::wstring> record_text(std::wstring_view record, std::wstring_view language) {
    std::optional<std::wstring> text;
    for (size_t tag = record.find(kLanguageTag); tag != std::wstring_view::npos;) {
        const size_t name_start = tag + kLanguageTag.size();
        const size_t body_start = std::min(record.find(L'\r', name_start), record.size());
        const std::wstring_view name = record.substr(name_start, body_start - name_start);
        const size_t body_from = std::min(body_start + 1, record.size());
        tag = record.find(kLanguageTag, body_from);
        if (name == language || name == L"en")
            text = std::wstring(record.substr(body_from, std::min(tag, record.size()) - body_from));
    }
    return text;
}

void store_record(std::wstring_view record, std::wstring_view language, SPMessageMap& messages) {
    const size_t tag = record.find(kMessageIdTag);
    if (tag == std::wstring_view::npos) return;
    const size_t id_start = tag + kMessageIdTag.size();
    const int32_t id = message_id(record.substr(id_start, record.find(L'\r', id_start) - id_start));
    std::optional<std::wstring> text = record_text(record, language);
    if (text) messages.emplace(id, SPUString(std::move(*text)));  // a first record of an id stays
}

void replace_first(std::wstring& text, std::wstring_view token, std::wstring_view by) {
    const size_t at = text.find(token);
    if (at != std::wstring::npos) text.replace(at, token.size(), by);
}

}  // namespace

SPMessageMap ParseMessageCatalogue(std::wstring_view text, std::wstring_view language) {
    const std::vector<std::wstring_view> lines = catalogue_lines(text);
    SPMessageMap messages;
    std::wstring record;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (skipped(lines[i])) continue;
        if (lines[i].front() != L'.') {
            record += lines[i];
            continue;
        }
        // A "." line ends the record only before a new record or the end; a last line after
        // it is not read. Elsewhere it is dropped and the record goes on.
        const size_t next = next_unskipped(lines, i + 1);
        const bool at_end = next + 1 >= lines.size();
        if (at_end || lines[next].find(kMessageIdTag) != std::wstring_view::npos) {
            store_record(record, language, messages);
            record.clear();
        }
        if (at_end) break;
    }
    return messages;
}

SPMessageFile::SPMessageFile(const SPString& file, const SPString& language)
    : key_(file + "_" + (language.empty() ? SPString("en") : language)) {
    MessageCache& cache = message_cache();
    std::lock_guard lock(cache.mutex);
    if (cache.entries.contains(key_)) return;
    const SPUString wanted(language.empty() ? SPString("en") : language);
    cache.entries.emplace(key_, ParseMessageCatalogue(ReadUnicodeFile(file), wanted));
}

SPUString SPMessageFile::GetFormattedMessage(int32_t id,
                                             const std::vector<SPUString>& inserts) const {
    std::wstring text;
    {
        MessageCache& cache = message_cache();
        std::lock_guard lock(cache.mutex);
        auto entry = cache.entries.find(key_);
        if (entry == cache.entries.end()) return SPUString();
        auto message = entry->second.find(id);
        if (message == entry->second.end()) return SPUString();
        text = message->second;
    }
    std::erase(text, L'\r');
    for (size_t at = text.find(L"%n"); at != std::wstring::npos; at = text.find(L"%n", at + 1))
        text.replace(at, 2, L"\n");
    for (size_t k = 0; k < inserts.size(); ++k)
        replace_first(text, L"%" + std::to_wstring(k + 1), inserts[k].UpToNul());
    return SPUString(std::move(text));
}

void ResetMessageCacheForTesting() {
    MessageCache& cache = message_cache();
    std::lock_guard lock(cache.mutex);
    cache.entries.clear();
}

std::optional<SPMessageMap> MessageCacheEntryForTesting(const std::string& key) {
    MessageCache& cache = message_cache();
    std::lock_guard lock(cache.mutex);
    auto entry = cache.entries.find(key);
    if (entry == cache.entries.end()) return std::nullopt;
    return entry->second;
}
