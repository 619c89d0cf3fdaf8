// Whole text files of the SP utilities, read into wide text at construction.
//
// A file that starts with a UTF-16 byte-order mark (FF FE or FE FF) is decoded as UTF-16 in that
// order; any other file as UTF-8 up to its first NUL byte (see SPTextCodec.h). Missing paths and
// folders throw SPException kSPFileMissing, files that cannot be opened kSPFileOpenFailed, with
// the text of that message from the catalogue "mc.txt" in the current folder (empty without
// one).
#pragma once

#include <string_view>

#include "SPException.h"
#include "SPString.h"

class SPModule {
public:
    explicit SPModule(const SPString& name) : name_(name) {}
    SPModule(const SPModule& other) = default;
    SPModule& operator=(const SPModule& other) = default;
    virtual ~SPModule() = default;

    const SPString& GetName() const { return name_; }

private:
    SPString name_;
};

class SPModuleFile : public SPModule {
public:
    // Reads the file; throws SPException as described above.
    explicit SPModuleFile(const SPString& path);

    SPUString GetText() const { return text_; }
    // Whether the file began with a UTF-16 byte-order mark.
    bool IsUnicode() const { return is_utf16_; }

private:
    void Load(const SPString& path);

    SPUString text_;
    bool is_utf16_ = false;
};

// True when the path names something that is not a folder, can be opened and begins with a
// UTF-16 byte-order mark.
bool IsUnicodeFile(const SPString& path);

// A file's text after its first two bytes, as UTF-16 in the order its mark gives (FE FF
// big-endian, anything else little-endian), NUL characters dropped. Empty when the file cannot
// be read.
SPUString ReadUnicodeFile(const SPString& path);

// The decodings above applied to bytes already read: a module file's content, and the content
// of a UTF-16 file whose first two bytes are its mark.
SPUString DecodeModuleText(std::string_view bytes);
SPUString DecodeUnicodeText(std::string_view bytes);
