// The one exception class of the SP utilities: a code and a wide text. It derives from nothing,
// so callers catch it by name.
#pragma once

#include <cstdint>

#include "SPString.h"

// Codes thrown by SPModuleFile: the file cannot be opened; the path is missing or a folder.
inline constexpr int32_t kSPFileOpenFailed = 6046;
inline constexpr int32_t kSPFileMissing = 6047;

class SPException {
public:
    SPException(int32_t code, const SPUString& text) : code_(code), text_(text) {}
    // Narrow text is decoded as UTF-8; a null array throws std::logic_error.
    SPException(int32_t code, const char* text) : code_(code), text_(text) {}
    SPException(int32_t code, const wchar_t* text) : code_(code), text_(text) {}
    SPException(const SPException& other) = default;
    SPException& operator=(const SPException& other) = default;
    virtual ~SPException() = default;

    int32_t GetCode() const { return code_; }
    SPUString GetText() const { return text_; }
    SPString GetTextNarrow() const { return SPString(text_.c_str()); }
    // Valid while the exception lives.
    const wchar_t* GetWideText() const { return text_.c_str(); }

private:
    int32_t code_;
    SPUString text_;
};
