// The brand record's filler and text rewriter, and the bindings through which the update side
// reaches the BMC queries, the SMBIOS inventory writer and the activation rules. Nothing thrown
// below gets out: every entry point answers its failure value instead.
#include "sebrand_details.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ActivationRule.h"
#include "GetIPMIBrandDetails.h"
#include "GetSMBIOSInformation.h"
#include "controller_bindings.h"
#include "dirs.h"
#include "logger.h"
#include "stop_latch.h"
#include "text.h"

namespace kp {
namespace {

// The maker's names as they stand in the package texts.
constexpr std::string_view kMakerShortName = "Vesk";
constexpr std::string_view kMakerLegalName = "Vesk, Inc.";
// The maker's support web address, removed from the texts of a rebranded server.
constexpr std::string_view kMakerSupportAddress = "https://www.vesk.com/support";

constexpr std::string_view kSmbiosInventoryFile = "smbios_inv.xml";
constexpr std::string_view kLoadFailed = "Unable to load the KVTIPMI Library. Returning NULL";

struct FreeDeleter {
    void operator()(char* text) const { std::free(text); }
};

// A heap text of the BMC queries as UTF-8 (invalid sequences become U+FFFD); it is freed.
std::optional<std::string> take(char* text) {
    std::unique_ptr<char, FreeDeleter> owned(text);
    if (!owned) return std::nullopt;
    return utf8_lossy(owned.get());
}

// Releases the IPMI library on the way out of a bracket that an exception cut short.
class IpmiBracket {
public:
    IpmiBracket() = default;
    ~IpmiBracket() {
        if (!loaded_) return;
        try {
            ReleaseIPMILibrary();
        } catch (...) {
        }
    }
    IpmiBracket(const IpmiBracket&) = delete;
    IpmiBracket& operator=(const IpmiBracket&) = delete;

    bool load() {
        loaded_ = InitIPMILibrary();
        return loaded_;
    }
    void release() {
        loaded_ = false;
        ReleaseIPMILibrary();
    }

private:
    bool loaded_ = false;
};

// Loads the IPMI library for a binding; a failure is logged with the binding's end line, and
// the library is not released.
bool load_for_binding(IpmiBracket& ipmi, std::string_view end_line) {
    if (ipmi.load()) return true;
    log_debug(kLoadFailed);
    log_debug(end_line);
    return false;
}

// ---- fill -------------------------------------------------------------------------------------

// Identity-module status 1: the default product name is what the server shows.
void read_debrand(SEBrandInfo& r) {
    r.branding_type = SEBrandType::SEBTDebrand;
    r.is_locked = get_lockdown_status();
    get_default_product_name(r.default_product_name);
    r.brand_info_status = r.default_product_name.empty() ? SEBrandInfoStatus::SEBISIPMISubSystemFailure
                                                         : SEBrandInfoStatus::SEBISAvailable;
    log_debug("PM Debrand Mode: Default Product Name is " + r.default_product_name);
}

// Identity-module statuses 2 and 3: the product name is what the server shows.
void read_rebrand(SEBrandInfo& r, SEBrandType type) {
    r.branding_type = type;
    r.is_locked = get_lockdown_status();
    get_default_product_name(r.default_product_name);
    if (std::optional<std::string> name = take(GetProductName())) {
        log_debug("product name is " + *name);
        if (!name->empty()) {
            r.product_name = std::move(*name);
            log_debug("PM String Rebrand or Complete Rebrand Mode: Product Name is " + r.product_name);
        }
    }
    r.brand_info_status = r.product_name.empty() ? SEBrandInfoStatus::SEBISIPMISubSystemFailure
                                                 : SEBrandInfoStatus::SEBISAvailable;
    log_debug(type == SEBrandType::SEBTStringRebrand ? "PM String Rebrand Mode: "
                                                     : "PM Complete Rebrand Mode: ");
}

void read_manufacturer_and_system_id(SEBrandInfo& r) {
    if (std::optional<std::string> name = take(getmanufacturername())) {
        log_debug("manufacturer name is " + *name);
        if (!name->empty()) {
            r.manufacturer_name = std::move(*name);
            log_debug("PM Manufacturer Name: " + r.manufacturer_name);
        }
    }
    if (std::optional<std::string> id = take(GetDefaultSystemID())) {
        log_debug("Default system id is " + *id);
        if (!id->empty()) {
            r.system_id = std::move(*id);
            log_debug("Default system id: " + r.system_id);
        }
    }
}

// A fresh record from the BMC and SMBIOS; the IPMI library is loaded.
SEBrandInfo read_record() {
    SEBrandInfo r;
    const int status = GetPMStatus();
    switch (status) {
        case 0:
            r.brand_info_status = SEBrandInfoStatus::SEBISUnavailable;
            r.branding_type = SEBrandType::SEBTDefault;
            r.is_locked = get_lockdown_status();
            break;
        case 1:
            read_debrand(r);
            break;
        case 2:
            read_rebrand(r, SEBrandType::SEBTStringRebrand);
            break;
        case 3:
            read_rebrand(r, SEBrandType::SEBTCompleteRebrand);
            break;
        case 4:
            r.brand_info_status = SEBrandInfoStatus::SEBISAvailable;
            r.branding_type = SEBrandType::SEBTVeskbrand;
            r.is_locked = get_lockdown_status();
            break;
        default:
            r.brand_info_status = SEBrandInfoStatus::SEBISIPMISubSystemFailure;
            r.branding_type = SEBrandType::SEBTDefault;
            r.is_locked = get_lockdown_status();
            log_debug("PM Default ERROR PATH");
            break;
    }
    if (status != 0) read_manufacturer_and_system_id(r);
    return r;
}

const char* name_of(SEBrandInfoStatus status) {
    switch (status) {
        case SEBrandInfoStatus::SEBISAvailable: return "SEBISAvailable";
        case SEBrandInfoStatus::SEBISUnavailable: return "SEBISUnavailable";
        case SEBrandInfoStatus::SEBISIPMISubSystemFailure: return "SEBISIPMISubSystemFailure";
    }
    return "?";
}

const char* name_of(SEBrandType type) {
    switch (type) {
        case SEBrandType::SEBTDefault: return "SEBTDefault";
        case SEBrandType::SEBTDebrand: return "SEBTDebrand";
        case SEBrandType::SEBTStringRebrand: return "SEBTStringRebrand";
        case SEBrandType::SEBTCompleteRebrand: return "SEBTCompleteRebrand";
        case SEBrandType::SEBTVeskbrand: return "SEBTVeskbrand";
        case SEBrandType::SEBTUnAvailable: return "SEBTUnAvailable";
    }
    return "?";
}

// The record as the debug log shows it: one field a line, in declaration order.
std::string dump(const SEBrandInfo& r) {
    std::string text = "SEBrandInfo {\n";
    auto field = [&](std::string_view name, const std::string& value) {
        text.append("    ").append(name).append(": ").append(value).append(",\n");
    };
    auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
    auto quoted = [](const std::string& value) { return "\"" + value + "\""; };
    field("is_initialized", flag(r.is_initialized));
    field("brand_info_status", name_of(r.brand_info_status));
    field("branding_type", name_of(r.branding_type));
    field("manufacturer_name", quoted(r.manufacturer_name));
    field("system_id", quoted(r.system_id));
    field("product_name", quoted(r.product_name));
    field("default_product_name", quoted(r.default_product_name));
    field("branding_information_path", quoted(r.branding_information_path));
    field("url", quoted(r.url));
    field("legal_name", quoted(r.legal_name));
    field("is_locked", flag(r.is_locked));
    field("ipmi_driver_error", std::to_string(r.ipmi_driver_error));
    field("branding_information_populated", flag(r.branding_information_populated));
    field("product_code", std::to_string(r.product_code));
    text += "}";
    return text;
}

// Fills SE_BRAND_INFO from the BMC the first time the IPMI library loads.
void fill_record() {
    if (SE_BRAND_INFO.lock()->is_initialized) {
        log_debug("PM data available.");
        return;
    }
    IpmiBracket ipmi;
    if (!ipmi.load()) {
        log_debug(kLoadFailed);
        ipmi.release();
        return;
    }
    SEBrandInfo record = read_record();
    ipmi.release();
    // Once the run is asked to stop its queries go unanswered: what they gave is not the
    // server's brand and is not kept.
    if (stop_requested()) {
        log_debug("The brand record was not filled: the run is stopping.");
        return;
    }
    record.is_initialized = true;
    const std::string shown = dump(record);
    *SE_BRAND_INFO.lock() = std::move(record);
    log_debug(shown);
}

// ---- rewriting --------------------------------------------------------------------------------

// Every occurrence of `from`, left to right and not overlapping, replaced by `to`; the search
// goes on behind the replacement, so a replacement that contains `from` is not looked at again.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    for (size_t found; (found = text.find(from, at)) != std::string_view::npos;) {
        out.append(text, at, found - at).append(to);
        at = found + from.size();
    }
    out.append(text, at);
    return out;
}

// SMBIOS gives "Vesk " for the maker's "Vesk Inc.": blanks at the end do not make another maker.
bool is_maker(std::string_view manufacturer) {
    const size_t end = manufacturer.find_last_not_of(" \t");
    return manufacturer.substr(0, end == std::string_view::npos ? 0 : end + 1) == kMakerShortName;
}

// The record's texts as they are put into a document: characters XML forbids dropped, then
// escaped for an attribute value (also valid as element text).
struct Insertions {
    std::string manufacturer;
    std::string legal_name;
    std::string url;
};

std::string insertable(std::string_view text) {
    return escape_xml_attribute(xml_characters(text, true));
}

std::string replace_words(std::string out, const Insertions& with) {
    if (with.manufacturer.empty()) {
        out = replace_all(out, "veskVersion", "Version");
        out = replace_all(out, "Vesk recommends", "The service provider recommends");
    }
    out = replace_all(out, kMakerLegalName, with.legal_name);
    out = replace_all(out, kMakerSupportAddress, with.url);
    out = replace_all(out, kMakerShortName, with.manufacturer);
    for (std::string_view word : {"Halvo", "Serrant", "Korrant", "Pondrel"}) {
        out = replace_all(out, word, "");
    }
    return out;
}

// The comments, CDATA sections and processing instructions of a document, each with the
// extent of its markup and of its body; what lies between them is character data, tags and
// attribute values. A "<!--" inside a CDATA section or a processing instruction is text.
enum class Construct : uint8_t { Comment, Cdata, Instruction };
struct Markup {
    size_t open;        // its "<"
    size_t body_begin;  // after its opening marker
    size_t body_end;    // at its closing marker
    size_t close;       // after its closing marker
    Construct kind;
};
std::vector<Markup> markups(std::string_view text) {
    constexpr struct {
        std::string_view open;
        std::string_view close;
        Construct kind;
    } kMarkup[] = {{"<!--", "-->", Construct::Comment},
                   {"<![CDATA[", "]]>", Construct::Cdata},
                   {"<?", "?>", Construct::Instruction}};
    std::vector<Markup> found;
    for (size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at)) {
        bool skipped = false;
        for (const auto& markup : kMarkup) {
            if (!text.substr(at).starts_with(markup.open)) continue;
            const size_t begin = at + markup.open.size();
            const size_t close = text.find(markup.close, begin);
            if (close == std::string_view::npos) return found;
            found.push_back({at, begin, close, close + markup.close.size(), markup.kind});
            at = close + markup.close.size();
            skipped = true;
            break;
        }
        if (!skipped) ++at;
    }
    return found;
}

// A comment may neither hold "--" nor end in "-": a blank goes between what the rewriting put
// side by side.
std::string comment_safe(std::string_view body) {
    std::string out;
    for (const char c : body) {
        if (c == '-' && !out.empty() && out.back() == '-') out += ' ';
        out += c;
    }
    if (!out.empty() && out.back() == '-') out += ' ';
    return out;
}

// A rewritten body that the rewriting made close its construct early (a name ending in "]]" or
// "?" before a ">" of the text, or a removal joining them): references are not recognised
// there, so a blank goes before the ">". A body that ends in "]" or "?" is safe: the construct
// still closes at its own marker.
std::string body_safe(std::string_view body, Construct kind) {
    switch (kind) {
        case Construct::Comment: return comment_safe(body);
        case Construct::Cdata: return replace_all(body, "]]>", "]] >");
        case Construct::Instruction: return replace_all(body, "?>", "? >");
    }
    return std::string(body);
}

// Rewritten character data and attribute values: "]]>" may not stand in character data, so its
// second "]" is written as a character reference (in an attribute value it reads the same).
std::string outside_safe(std::string_view text) { return replace_all(text, "]]>", "]&#93;>"); }

// The words replaced piece by piece, the markup's bodies apart, each piece made valid again
// where the rewriting changed it: no replaced word holds a character of the markers ("<", "!",
// "-", "[", "]", "?", ">"), so no match spans a piece's edge and the pieces give what the whole
// text would.
std::string rewrite_document(std::string_view text, const Insertions& with) {
    std::string out;
    auto piece = [&](size_t begin, size_t end, const auto& made_safe) {
        const std::string_view original = text.substr(begin, end - begin);
        const std::string rewritten = replace_words(std::string(original), with);
        out += rewritten == original ? rewritten : made_safe(rewritten);
    };
    size_t from = 0;
    for (const Markup& m : markups(text)) {
        piece(from, m.open, outside_safe);
        out += text.substr(m.open, m.body_begin - m.open);
        piece(m.body_begin, m.body_end, [&](std::string_view body) { return body_safe(body, m.kind); });
        out += text.substr(m.body_end, m.close - m.body_end);
        from = m.close;
    }
    piece(from, text.size(), outside_safe);
    return out;
}

void rewrite(std::string& text) {
    std::string manufacturer;
    std::string legal_name;
    std::string url;
    SEBrandType type = SEBrandType::SEBTDefault;
    {
        auto record = SE_BRAND_INFO.lock();
        manufacturer = record->manufacturer_name;
        legal_name = record->legal_name;
        url = record->url;
        type = record->branding_type;
    }
    if (type == SEBrandType::SEBTDefault || is_maker(manufacturer)) {
        log_debug("Default PM or no Identity Module installed, no need to process anything.");
        return;
    }
    text = rewrite_document(text, {insertable(manufacturer), insertable(legal_name), insertable(url)});
}

}  // namespace

void update_brand_details(std::string& text) noexcept {
    // A fill cut short leaves the record as it was; the text is still rewritten by that record.
    try {
        fill_record();
    } catch (...) {
    }
    try {
        rewrite(text);
    } catch (...) {
    }
}

bool get_lockdown_status() noexcept {
    try {
        return getlockdownstatus().locked;
    } catch (...) {
        return false;
    }
}

void get_default_product_name(std::string& text) noexcept {
    try {
        std::optional<std::string> name = take(GetDefaultProductName());
        if (!name) return;
        log_debug("default product name is " + *name);
        text = std::move(*name);
    } catch (...) {
    }
}

bool get_is_system_17g() noexcept {
    try {
        log_debug("get_is_system_17g : Begin");
        IpmiBracket ipmi;
        if (!load_for_binding(ipmi, "get_is_system_17g : End")) return false;
        const bool is_17g = check_is_system_17G();
        log_debug(is_17g ? "System is 17G" : "System is Pre 17G");
        ipmi.release();
        log_debug("get_is_system_17g: End");
        return is_17g;
    } catch (...) {
        return false;
    }
}

bool generate_smbios_inventory() noexcept {
    try {
        const std::string dir = get_temp_dir();
        log_debug("tempdir path " + dir);
        const std::string path =
            dir.empty() ? std::string(kSmbiosInventoryFile) : join_path(dir, kSmbiosInventoryFile);
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) {
            log_debug("smbios file exist");
            return true;
        }
        return getsmbiosinventory() != 0;
    } catch (...) {
        return false;
    }
}

void get_activation_rule_msg(std::string& text) noexcept {
    try {
        log_debug("get_activation_rule_msg : Begin");
        const char* kept = ::get_activation_rule_message();
        if (kept == nullptr) {
            log_debug("get_activation_rule_message returned NULL");
            log_debug("get_activation_rule_msg : End");
            return;
        }
        std::string message = utf8_lossy(kept);
        if (message.empty()) {
            log_debug("Failed to convert C string");
        } else {
            log_debug("rule_msg : " + message);
            text = std::move(message);
        }
        ::free_activation_rule_message();
        log_debug("get_activation_rule_msg : End");
    } catch (...) {
    }
}

void send_bmc_reset_cmd() noexcept {
    try {
        log_debug("send_bmc_reset_cmd : Begin");
        IpmiBracket ipmi;
        if (!load_for_binding(ipmi, "send_bmc_reset_cmd : End")) return;
        if (!send_trovik_reset_cmd()) log_debug("Failed to send BMC reset command");
        ipmi.release();
        log_debug("send_bmc_reset_cmd : End");
    } catch (...) {
    }
}

uint32_t get_activation_rule_details() noexcept {
    // Qualified: the rules' own entry point, not this binding.
    return ::get_activation_rule_details();
}

}  // namespace kp
