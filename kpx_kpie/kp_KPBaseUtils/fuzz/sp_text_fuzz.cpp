// The SP utilities' readers of outside text: module-file decoding, the message-catalogue
// parser and the element scanner. Input: a length byte N (taken modulo 16), N bytes of an
// element name (UTF-8), then the file's bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SPMessageFile.h"
#include "SPModuleFile.h"
#include "SPTextCodec.h"
#include "SPXMLObject.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

void scan(const SPUString& text, const SPUString& name) {
    SPXMLObject object;
    object = text;
    const std::wstring open = L"<" + name;
    size_t from = 0;
    for (const SPUString& element : object.GetElements(name)) {
        // Each element is a piece of the text, after the previous one, starting with its tag.
        const size_t at = text.find(element, from);
        require(at != std::wstring::npos && element.starts_with(open));
        from = at + element.size();
        (void)SPXMLObject::GetChildElements(element, name);
    }
    const SPUString first = object.GetElement(name);
    require(first.empty() || text.find(first) != std::wstring::npos);
    (void)object.GetElementValue(name);
    (void)object.GetCDATAValue(name);
    (void)object.GetAttributeValues(name, name);
    (void)object.GetAttributeValuesWhere(name, name, name, name);
    (void)object.InsertIntoElements(name, SPUString(L"<x/>"));
    (void)SPXMLObject::GetTagName(text);
    (void)SPXMLObject::GetChildElements(text, name);
    // A parsed element starts with its own start tag.
    const std::optional<SPUString> parsed = object.FindParsedElement(name);
    require(!parsed || parsed->empty() || parsed->starts_with(open));
    (void)UnescapeXML(EscapeXML(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (bytes.empty()) return 0;
    const size_t name_length =
        std::min<size_t>(static_cast<uint8_t>(bytes[0]) % 16, bytes.size() - 1);
    const SPUString name(UTF8ToWide(bytes.substr(1, name_length)));
    const std::string_view file = bytes.substr(1 + name_length);

    const SPUString text = DecodeModuleText(file);
    // Text without surrogate values comes back from UTF-8 unchanged.
    const bool surrogates =
        std::any_of(text.begin(), text.end(), [](wchar_t c) { return c >= 0xD800 && c <= 0xDFFF; });
    require(surrogates || UTF8ToWide(WideToUTF8(text)) == static_cast<const std::wstring&>(text));
    (void)ParseMessageCatalogue(DecodeUnicodeText(file), name);
    (void)ParseMessageCatalogue(text, L"en");
    scan(text, name);
    return 0;
}
