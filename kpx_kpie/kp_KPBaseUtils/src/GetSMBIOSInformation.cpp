#include "GetSMBIOSInformation.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "DebugLog.h"
#include "SMBIOSInventory.h"
#include "text.h"

namespace {

constexpr const char kInventoryFile[] = "smbios_inv.xml";

// A diagnostic line never fails its caller, not even when memory runs out.
void debug(std::string_view message, const char* file = __builtin_FILE(),
           int line = __builtin_LINE()) noexcept {
    try {
        DebugLog::Instance().Write(file, line, message);
    } catch (...) {
    }
}

struct Attribute {
    const char* name;
    std::string (CSMBIOSInventory::*getter)();
};

constexpr Attribute kAttributes[] = {
    {"BiosVersion", &CSMBIOSInventory::GetBiosVersion},
    {"SystemId", &CSMBIOSInventory::GetSystemID},
    {"ServiceTag", &CSMBIOSInventory::GetSerialNumber},
    {"ProductName", &CSMBIOSInventory::GetProductName},
    {"VendorName", &CSMBIOSInventory::GetVendorName},
    {"OEMName", &CSMBIOSInventory::GetOEMName},
};

// Length of the well-formed UTF-8 sequence that starts `text`, 0 when none does.
size_t utf8_length(std::string_view text) {
    for (size_t n = 1; n <= 4 && n <= text.size(); ++n)
        if (kp::is_valid_utf8(text.substr(0, n))) return n;
    return 0;
}

void append_latin1(std::string& out, unsigned char byte) {
    out += static_cast<char>(0xC0 | (byte >> 6));
    out += static_cast<char>(0x80 | (byte & 0x3F));
}

// One character of an attribute value. TAB, LF and CR are written as references, since a
// reader would turn them into blanks; characters XML forbids become U+FFFD.
void append_character(std::string& out, std::string_view character) {
    if (character == "\xEF\xBF\xBE" || character == "\xEF\xBF\xBF") {
        out += "\xEF\xBF\xBD";
        return;
    }
    switch (character[0]) {
        case '&':
            out += "&amp;";
            return;
        case '<':
            out += "&lt;";
            return;
        case '"':
            out += "&quot;";
            return;
        case '\t':
            out += "&#9;";
            return;
        case '\n':
            out += "&#10;";
            return;
        case '\r':
            out += "&#13;";
            return;
        default:
            break;
    }
    if (static_cast<unsigned char>(character[0]) < 0x20)
        out += "\xEF\xBF\xBD";
    else
        out += character;
}

// SMBIOS strings are bytes of no stated encoding: a byte that is not part of well-formed
// UTF-8 is taken as the Latin-1 character of its value, so the file stays UTF-8.
std::string attribute_text(std::string_view value) {
    std::string out;
    for (size_t i = 0; i < value.size();) {
        size_t n = utf8_length(value.substr(i));
        if (n == 0) {
            append_latin1(out, static_cast<unsigned char>(value[i]));
            ++i;
        } else {
            append_character(out, value.substr(i, n));
            i += n;
        }
    }
    return out;
}

void append_attribute(std::string& document, const char* name, const std::string& value) {
    if (value.empty()) return;
    document += std::string(" ") + name + "= \"" + attribute_text(value) + "\"";
}

// Appends what SMBIOS gives; on an exception keeps what was appended before it.
void gather(std::string& document) {
    std::unique_ptr<CSMBIOSInventory> reader;
    try {
        reader = std::make_unique<CSMBIOSInventory>();
        bool fetched = reader->Init();
        debug(" ------- Entered getsmbiosinventory ------------------");
        if (fetched)
            for (const auto& a : kAttributes)
                append_attribute(document, a.name, ((*reader).*a.getter)());
        reader->Terminate();
    } catch (const std::bad_alloc&) {
        if (reader) debug(" bad alloc exception happend ");
    } catch (...) {
    }
}

// A file that cannot be written whole is removed: the reader then finds none.
void write_inventory(const std::string& document) {
    int fd = OpenOwnFileForWriting(kInventoryFile);
    if (fd < 0) return;
    std::FILE* file = ::fdopen(fd, "a");
    if (file == nullptr) {
        ::close(fd);
        ::unlink(kInventoryFile);
        return;
    }
    bool written = std::fwrite(document.data(), 1, document.size(), file) == document.size();
    if (std::fclose(file) != 0 || !written) ::unlink(kInventoryFile);
}

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};

std::optional<std::string> manufacturer(CSMBIOSInventory& reader) {
    if (!reader.Init()) return std::nullopt;
    std::string name = reader.GetManufacturerName();
    if (name.empty()) {
        debug("Failed to retrieve Manufacturer Name");
        return std::nullopt;
    }
    if (name == "Vesk Inc.") name = "Vesk ";
    return name;
}

}  // namespace

extern "C" int getsmbiosinventory() {
    try {
        std::string document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SMBIOSInventory";
        gather(document);
        document += " ></SMBIOSInventory>\n";
        write_inventory(document);
    } catch (...) {
    }
    return 1;
}

extern "C" char* getmanufacturername() {
    // The reader outlives the handler below, so its message still reaches the open log.
    std::optional<CSMBIOSInventory> reader;
    try {
        reader.emplace();
        auto name = manufacturer(*reader);
        if (!name) return nullptr;
        std::unique_ptr<char, FreeDeleter> copy(
            static_cast<char*>(std::calloc(name->size() + 1, 1)));
        if (!copy) {
            debug("Failed to retrieve Manufacturer Name");
            return nullptr;
        }
        std::memcpy(copy.get(), name->data(), name->size());
        debug("Manufacturer Name is " + *name);
        return copy.release();
    } catch (...) {
        debug("Failed to retrieve Manufacturer Name");
        return nullptr;
    }
}
