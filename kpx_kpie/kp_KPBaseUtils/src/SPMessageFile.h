// The message catalogues of the SP utilities and their process-wide cache.
//
// A catalogue file is UTF-16 text with a byte-order mark and CR LF line ends, made of records:
//     MessageId=6047
//     Language=English
//     The file %1 is missing.%n
//     .
// Each record runs up to a line that starts with "."; the message of the wanted language (or
// of "en") is kept under the record's id. The first time a catalogue is named with a language,
// its messages are read into the cache; later objects for the same file and language use that
// entry, also when the file was missing and the entry is empty.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "SPString.h"

// The catalogue of the SP utilities' own error texts, looked for in the current folder. The
// package ships none, so those texts are empty.
inline constexpr const char kSPMessageCatalogue[] = "mc.txt";

using SPMessageMap = std::map<int32_t, SPUString>;

class SPMessageFile {
public:
    // An empty language means "en". Reads the catalogue into the cache unless it is there.
    SPMessageFile(const SPString& file, const SPString& language);
    SPMessageFile(const SPMessageFile& other) = default;
    SPMessageFile& operator=(const SPMessageFile& other) = default;
    virtual ~SPMessageFile() = default;

    // The message: carriage returns removed, "%n" turned into a line feed, then for k = 1, 2...
    // the first "%k" replaced by the k-th insert (up to its NUL). Empty for an unknown id.
    SPUString GetFormattedMessage(int32_t id, const std::vector<SPUString>& inserts) const;

    // File name, "_" and language: the cache key.
    const SPString& GetKey() const { return key_; }

private:
    SPString key_;
};

// The messages of a decoded catalogue text for `language`. Records without "MessageId=" are
// dropped; of two records with one id the first stays; within a record the last block whose
// language is `language` or "en" gives the text.
SPMessageMap ParseMessageCatalogue(std::wstring_view text, std::wstring_view language);
