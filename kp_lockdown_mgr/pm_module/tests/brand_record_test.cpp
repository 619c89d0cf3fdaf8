// The brand record filled from the simulated BMC and SMBIOS, and the rewriting of texts by it.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "brand_fixture.h"
#include "stderr_capture.h"
#include "xml_events.h"

namespace brand_test {
namespace {

using kp::SEBrandInfo;
using kp::SEBrandInfoStatus;
using kp::SEBrandType;

// The identity-module status the simulated BMC reports: a value, or completion code C9 (-1).
struct Status {
    // A negative value stands for a status request that fails with completion code C9. Any other
    // value becomes the simulated status byte, cut to 8 bits by the cast in apply.
    int value;
    void apply(SimBmc& bmc) const {
        if (value < 0) {
            // Only the status request gets this scripted failure; the other requests are still
            // answered from the simulated state.
            bmc.script(kPmStatus, {Reply::code(0xC9)});
        } else {
            // The status lives in the simulated state, so every later status request answers with
            // it until the state changes again.
            bmc.update([&](SimBmc::State& s) { s.pm_status = static_cast<uint8_t>(value); });
        }
    }
};

// A short name for each request of a fill.
std::string short_name(const Bytes& request) {
    // Each known request maps to the label the expected lists use. Any request not listed becomes
    // "other", so an unexpected request makes a comparison fail instead of being dropped.
    if (request == kPmStatus) return "A9 12";
    if (request == kLockdown) return "D0";
    if (request == kDefaultProductName) return "A9 13";
    if (request == kProductName) return "A9 14";
    if (request == kSystemId) return "06 59";
    return "other";
}

class BrandRecord : public BrandTest {
protected:
    // A server with every name set: what a fill takes of them depends on the status alone.
    void full_server(const Status& status, const std::string& product = "Widget",
                     const std::string& default_product = "Base") {
        // A filled record is reused by later calls, as FailedLoadLeavesTheRecordForTheNextCall
        // shows. So each case inside one test's loop starts from an empty record, or it would send
        // no requests at all.
        reset_process_state();
        // This drops a C9 script left by an earlier case, so a later non-negative status is
        // answered from the state.
        bmc_.clear_scripts();
        bmc_.update([&](SimBmc::State& s) {
            s.product_name = product;
            s.default_product_name = default_product;
            // The expected records and log lines show this identity as "0A1B".
            s.system_id = 0x0A1B;
            s.locked = true;
        });
        // The status is applied after clear_scripts, so the script for a negative status is not
        // wiped straight away.
        status.apply(bmc_);
    }

    // The requests of one update_brand_details call, by short name.
    std::vector<std::string> fill(std::string& text) {
        // The BMC's request list grows across calls, so only the entries added by this call are
        // kept.
        const size_t before = bmc_.requests().size();
        kp::update_brand_details(text);
        const auto all = bmc_.requests();
        std::vector<std::string> names;
        for (size_t i = before; i < all.size(); ++i) names.push_back(short_name(all[i]));
        return names;
    }

    bool logged(const std::string& entry) const {
        const auto e = entries();
        return std::find(e.begin(), e.end(), entry) != e.end();
    }
    // Position of an entry in the debug log, or -1.
    long position(const std::string& entry) const {
        // This returns the index of the first matching entry; a missing entry gives -1.
        const auto e = entries();
        auto it = std::find(e.begin(), e.end(), entry);
        return it == e.end() ? -1 : static_cast<long>(it - e.begin());
    }
};

// Status 0 asks only the status and lockdown queries and leaves SMBIOS unread. Status 1 adds the
// default name, statuses 2 and 3 add both names, and 4 with C9 or 7 asks no names. Every status
// but 0 reads SMBIOS and the system identity.
TEST_F(BrandRecord, FillAsksWhatTheStatusCallsForInOrder) {
    smbios_maker("Acme");
    struct Case {
        int status;
        std::vector<std::string> requests;
        bool smbios;
    };
    const std::vector<Case> cases = {
        {0, {"A9 12", "D0"}, false},
        {1, {"A9 12", "D0", "A9 13", "06 59"}, true},
        {2, {"A9 12", "D0", "A9 13", "A9 14", "06 59"}, true},
        {3, {"A9 12", "D0", "A9 13", "A9 14", "06 59"}, true},
        {4, {"A9 12", "D0", "06 59"}, true},
        {-1, {"A9 12", "D0", "06 59"}, true},
        {7, {"A9 12", "D0", "06 59"}, true},
    };
    // full_server resets the record, scripts and state for each case, so the cases do not leak
    // into one another.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        full_server(Status{c.status});
        std::string text = "doc";
        EXPECT_EQ(fill(text), c.requests);
        // The manufacturer stays empty unless SMBIOS was read, as for status 0.
        EXPECT_EQ(kp::SE_BRAND_INFO.lock()->manufacturer_name, c.smbios ? "Acme" : "");
        if (c.smbios) {
            // SMBIOS is read after the names and before the system identity.
            EXPECT_LT(position("manufacturer name is Acme"), position("Default system id is 0A1B"));
        }
    }
}

TEST_F(BrandRecord, RecordByStatusAndNames) {
    smbios_maker("Acme");
    // This builds the record every filled case shares; the cases then differ only in status, type
    // and the two names.
    auto record = [](SEBrandInfoStatus status, SEBrandType type) {
        SEBrandInfo r;
        r.is_initialized = true;
        r.brand_info_status = status;
        r.branding_type = type;
        r.is_locked = true;
        r.manufacturer_name = "Acme";
        r.system_id = "0A1B";
        return r;
    };
    // The record is taken by value, and one member is set through a pointer to member, so the
    // shared base is never changed.
    auto with = [](SEBrandInfo r, auto field, const char* value) {
        r.*field = value;
        return r;
    };
    // The record for status 0 is initialized and locked, with no manufacturer or system identity,
    // because that status reads neither.
    SEBrandInfo unavailable;
    unavailable.is_initialized = true;
    unavailable.is_locked = true;
    const auto failure = SEBrandInfoStatus::SEBISIPMISubSystemFailure;
    const auto available = SEBrandInfoStatus::SEBISAvailable;
    struct Case {
        const char* name;
        int status;
        const char* product;
        const char* default_product;
        SEBrandInfo expected;
        const char* entry;
        const char* text;
    };
    // A failing status does not stop the rewriting: "1 without default name" still turns the text
    // into "Acme ". Only status 0 and the error path (C9 or 7) leave "Vesk Serrant" as it was.
    const std::vector<Case> cases = {
        {"0", 0, "Widget", "Base", unavailable, nullptr, "Vesk Serrant"},
        {"1 without default name", 1, "Widget", "", record(failure, SEBrandType::SEBTDebrand),
         "PM Debrand Mode: Default Product Name is ", "Acme "},
        {"1", 1, "Widget", "Base",
         with(record(available, SEBrandType::SEBTDebrand), &SEBrandInfo::default_product_name, "Base"),
         "PM Debrand Mode: Default Product Name is Base", "Acme "},
        {"2 without product name", 2, "", "Base",
         with(record(failure, SEBrandType::SEBTStringRebrand), &SEBrandInfo::default_product_name,
              "Base"),
         "PM String Rebrand Mode: ", "Acme "},
        {"3 with only a product name", 3, "Widget", "",
         with(record(available, SEBrandType::SEBTCompleteRebrand), &SEBrandInfo::product_name,
              "Widget"),
         "PM String Rebrand or Complete Rebrand Mode: Product Name is Widget", "Acme "},
        {"4", 4, "Widget", "Base", record(available, SEBrandType::SEBTVeskbrand), nullptr, "Acme "},
        {"-1", -1, "Widget", "Base", record(failure, SEBrandType::SEBTDefault),
         "PM Default ERROR PATH", "Vesk Serrant"},
        {"7", 7, "Widget", "Base", record(failure, SEBrandType::SEBTDefault),
         "PM Default ERROR PATH", "Vesk Serrant"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        full_server(Status{c.status}, c.product, c.default_product);
        std::string text = "Vesk Serrant";
        kp::update_brand_details(text);
        // The whole record is compared with operator==, so any field a case does not set must keep
        // its default.
        EXPECT_EQ(*kp::SE_BRAND_INFO.lock(), c.expected);
        // A null entry means the case checks no particular log line.
        if (c.entry != nullptr) {
            EXPECT_TRUE(logged(c.entry)) << c.entry;
        }
        EXPECT_EQ(text, c.text);
    }
}

TEST_F(BrandRecord, FillEndsWithTheRecordInTheDebugLog) {
    smbios_maker("Acme");
    // The quotes in the product name check how the dump prints them: as they stand, without
    // escaping.
    full_server(Status{3}, "Widget \"7\"", "Base");
    std::string text;
    // An empty text still triggers a full fill and the dump.
    kp::update_brand_details(text);
    const auto e = entries();
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(e.back(),
              "SEBrandInfo {\n"
              "    is_initialized: true,\n"
              "    brand_info_status: SEBISAvailable,\n"
              "    branding_type: SEBTCompleteRebrand,\n"
              "    manufacturer_name: \"Acme\",\n"
              "    system_id: \"0A1B\",\n"
              "    product_name: \"Widget \"7\"\",\n"
              "    default_product_name: \"Base\",\n"
              "    branding_information_path: \"\",\n"
              "    url: \"\",\n"
              "    legal_name: \"\",\n"
              "    is_locked: true,\n"
              "    ipmi_driver_error: 0,\n"
              "    branding_information_populated: false,\n"
              "    product_code: 7,\n"
              "}");
}

TEST_F(BrandRecord, RewritingByTheRecord) {
    const std::string all_words =
        "<C veskVersion=\"1\">Vesk recommends it. (c) Vesk, Inc. See "
        "https://www.vesk.com/support. Vesk Halvo Serrant Korrant Pondrel VeskVesk</C>";
    struct Case {
        const char* name;
        SEBrandType type;
        const char* manufacturer;
        const char* legal_name;
        const char* url;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"no manufacturer", SEBrandType::SEBTCompleteRebrand, "", "", "",
         "<C Version=\"1\">The service provider recommends it. (c)  See .      </C>"},
        {"manufacturer", SEBrandType::SEBTStringRebrand, "Acme", "", "",
         "<C veskVersion=\"1\">Acme recommends it. (c)  See . Acme     AcmeAcme</C>"},
        {"escaped manufacturer", SEBrandType::SEBTDebrand, "A&B", "", "",
         "<C veskVersion=\"1\">A&amp;B recommends it. (c)  See . A&amp;B     A&amp;BA&amp;B</C>"},
        {"quote and line feed", SEBrandType::SEBTDebrand, "A\"<\n'>\r", "", "",
         "<C veskVersion=\"1\">A&quot;&lt;&#xA;&apos;&gt;&#xD; recommends it. (c)  See . "
         "A&quot;&lt;&#xA;&apos;&gt;&#xD;     A&quot;&lt;&#xA;&apos;&gt;&#xD;"
         "A&quot;&lt;&#xA;&apos;&gt;&#xD;</C>"},
        // The replacement holds the replaced word: it is not looked at again.
        {"manufacturer holding the word", SEBrandType::SEBTCompleteRebrand, "VeskCo", "", "",
         "<C veskVersion=\"1\">VeskCo recommends it. (c)  See . VeskCo     VeskCoVeskCo</C>"},
        {"legal name and address", SEBrandType::SEBTCompleteRebrand, "Acme", "Acme & Co", "<u>",
         "<C veskVersion=\"1\">Acme recommends it. (c) Acme &amp; Co See &lt;u&gt;. Acme     "
         "AcmeAcme</C>"},
        {"default type", SEBrandType::SEBTDefault, "Acme", "", "", all_words},
        {"the maker's own name", SEBrandType::SEBTVeskbrand, "Vesk", "", "", all_words},
        {"the maker's name as SMBIOS gives it", SEBrandType::SEBTCompleteRebrand, "Vesk ", "", "",
         all_words},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SEBrandInfo r;
        r.is_initialized = true;
        r.branding_type = c.type;
        r.manufacturer_name = c.manufacturer;
        r.legal_name = c.legal_name;
        r.url = c.url;
        *kp::SE_BRAND_INFO.lock() = r;
        std::string text = all_words;
        kp::update_brand_details(text);
        EXPECT_EQ(text, c.expected);
        // The last log entry tells a text left alone apart from a rewritten one.
        EXPECT_EQ(entries().back(),
                  c.expected == all_words
                      ? "Default PM or no Identity Module installed, no need to process anything."
                      : "PM data available.");
    }
    // No request was sent over all the cases, because every one of them started from an
    // initialized record.
    EXPECT_TRUE(bmc_.requests().empty());
}

// What the rewriting inserts is valid where it lands: controls dropped, in a comment never "--"
// (nor a "-" before its end), in text never "]]>", and never the end of a CDATA section or of a
// processing instruction before their own, whatever the manufacturer's name or a removal put
// together.
TEST_F(BrandRecord, RewrittenDocumentsStayWellFormed) {
    struct Case {
        const char* name;
        const char* manufacturer;
        std::string document;
        std::string expected;
    };
    // For example, "A--B" inside a comment becomes "A- -B". A trailing "-" before "-->" gets a
    // space. In text, a "]]" followed by ">" has its second bracket written as &#93;. In CDATA, a
    // space breaks "]]>".
    const std::vector<Case> cases = {
        {"control characters", "A\x01" "B\x1F\x7F\t", "<C a=\"Vesk\">Vesk</C>",
         "<C a=\"AB&#x9;\">AB&#x9;</C>"},
        {"dashes in a comment", "A--B", "<C><!-- by Vesk --><D>Vesk</D></C>",
         "<C><!-- by A- -B --><D>A--B</D></C>"},
        {"a dash before a comment's end", "A-", "<C><!--Vesk--></C>", "<C><!--A- --></C>"},
        {"a removal that joins dashes", "Acme", "<C><!-- -Serrant- --></C>",
         "<C><!-- - - --></C>"},
        {"a comment left alone", "A--B", "<C><!-- a-b --></C>", "<C><!-- a-b --></C>"},
        {"CDATA and a processing instruction are not comments", "A--B",
         "<C><?p <!-- Vesk ?><![CDATA[<!-- Vesk]]> Vesk --></C>",
         "<C><?p <!-- A--B ?><![CDATA[<!-- A--B]]> A--B --></C>"},
        {"brackets before a \">\" in text", "X]]", "<C a=\"Vesk>\">Vesk></C>",
         "<C a=\"X]&#93;>\">X]&#93;></C>"},
        {"a bracket joining one of the text", "X]", "<C>Vesk]></C>", "<C>X]&#93;></C>"},
        {"a removal that joins brackets", "Acme", "<C>]]Serrant></C>", "<C>]&#93;></C>"},
        {"brackets before a \">\" in CDATA", "X]]", "<C><![CDATA[Vesk> notes]]></C>",
         "<C><![CDATA[X]] > notes]]></C>"},
        {"brackets at the end of CDATA", "X]]", "<C><![CDATA[Vesk]]></C>",
         "<C><![CDATA[X]]]]></C>"},
        {"a question mark before a \">\" in an instruction", "X?", "<?p Vesk>?><C/>",
         "<?p X? >?><C/>"},
        {"a CDATA section's end is no text's", "X]]", "<C><![CDATA[a]]>Vesk</C>",
         "<C><![CDATA[a]]>X]]</C>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SEBrandInfo r;
        r.is_initialized = true;
        // Complete rebrand is the type whose rewriting turns each case's manufacturer into
        // inserted text.
        r.branding_type = SEBrandType::SEBTCompleteRebrand;
        r.manufacturer_name = c.manufacturer;
        *kp::SE_BRAND_INFO.lock() = r;
        std::string text = c.document;
        kp::update_brand_details(text);
        EXPECT_EQ(text, c.expected);
        // An independent event parser checks the output, so a rewrite that matches the expected
        // text but is malformed XML would still fail.
        for (const kp::xml::Event& event : kp::xml::parse_xml_events(text))
            EXPECT_NE(event.type, kp::xml::EventType::Error) << event.text;
    }
}

// The SMBIOS maker "Vesk Inc." is recorded here as "Vesk ", its first word and a space. That
// counts as the maker's own name, so the text is kept.
TEST_F(BrandRecord, MakersOwnServerKeepsItsTexts) {
    smbios_maker("Vesk Inc.");
    full_server(Status{4});
    std::string text = "Vesk Serrant R760 BIOS";
    kp::update_brand_details(text);
    EXPECT_EQ(kp::SE_BRAND_INFO.lock()->manufacturer_name, "Vesk ");
    EXPECT_EQ(text, "Vesk Serrant R760 BIOS");
}

TEST_F(BrandRecord, FailedLoadLeavesTheRecordForTheNextCall) {
    smbios_maker("Acme");
    full_server(Status{3});
    no_device();
    std::string text = "Vesk Serrant";
    {
        // Messages on stderr during the failed load go to a file for the length of this scope.
        kp::test::StderrCapture err(dir_ / "stderr.txt");
        kp::update_brand_details(text);
    }
    EXPECT_EQ(text, "Vesk Serrant");
    // A failed load leaves the record at its default, so is_initialized stays false and the next
    // call fills it again.
    EXPECT_EQ(*kp::SE_BRAND_INFO.lock(), SEBrandInfo{});
    EXPECT_TRUE(logged("Unable to load the KVTIPMI Library. Returning NULL"));
    EXPECT_TRUE(bmc_.requests().empty());

    // This changes the failure setting of the first device node before the next call.
    bmc_.fail_open("/dev/ipmi0", 0);
    kp::update_brand_details(text);
    EXPECT_EQ(text, "Acme ");
    EXPECT_TRUE(kp::SE_BRAND_INFO.lock()->is_initialized);
    const size_t requests = bmc_.requests().size();
    // Five requests match status 3 in the first test: status, lockdown, both names and the system
    // identity.
    EXPECT_EQ(requests, 5u);

    text = "Vesk";
    // The record filled by the previous call is reused: the text is rewritten and no request is
    // added.
    kp::update_brand_details(text);
    EXPECT_EQ(text, "Acme");
    EXPECT_EQ(bmc_.requests().size(), requests);
    EXPECT_EQ(entries().end()[-1], "PM data available.");
    // Every bracket was closed: no device is left open.
    EXPECT_TRUE(bmc_.open_fds().empty());
}

}  // namespace
}  // namespace brand_test
