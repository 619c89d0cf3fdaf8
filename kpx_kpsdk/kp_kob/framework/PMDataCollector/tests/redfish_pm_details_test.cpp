// Update permissions over Redfish: the attribute answer's reading, and the whole query against
// the simulated BMC, host network and Redfish service.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#include "KPXRedfishCRUDWrapper.h"
#include "RedfishPMDetails.h"
#include "RedfishPMDetails_testing.h"
#include "usb_link_fixture.h"

namespace {

using namespace redfish_test;
using kp::test::SimRedfish;
using kp::test::SimReply;
using Reply = SimBmc::Reply;

std::string attributes(const std::string& brand, const std::string& update,
                       const std::string& bios, const std::string& trovik) {
    return R"({"Attributes": {"IDModule.1.BrandStatus": )" + brand +
           R"(, "IDModule.1.AllowUpdate": )" + update + R"(, "IDModule.1.AllowBIOSUpdate": )" +
           bios + R"(, "IDModule.1.AllowTROVIKUpdate": )" + trovik + "}}";
}

const std::string kOn = R"("Enabled")";

class RedfishPmDetails : public UsbLinkTest {
protected:
    RedfishPmDetails() : UsbLinkTest(false) {
        ResetRedfishPMDetailsForTesting();
        ServeFrom(sim_);
    }
    ~RedfishPmDetails() override { ResetRedfishPMDetailsForTesting(); }

    void Answer(std::vector<SimReply> replies) {
        sim_.script("GET", kRedfishPMAttributesUri, std::move(replies));
    }

    // The debug log's lines that say the permissions could not be read.
    std::vector<std::string> UnreadLines() const {
        std::vector<std::string> out;
        for (const auto& m : LogMessages())
            if (m.rfind(kUnread, 0) == 0) out.push_back(m);
        return out;
    }

    static constexpr char kUnread[] = "The update permissions could not be read over Redfish: ";
    static constexpr char kKept[] = "; the permissions stay as they were";

    SimRedfish sim_;
};

TEST_F(RedfishPmDetails, TheAnswerClearsWhatIsNotEnabled) {
    struct Case {
        std::string body;
        uint32_t flags;
        bool read = true;  // the answer held the attributes
    };
    const std::vector<Case> cases = {
        {attributes("1", kOn, kOn, kOn), 0x3F},
        {attributes("0", R"("Disabled")", kOn, kOn), 0x3F},
        {attributes("-3", R"("Disabled")", kOn, kOn), 0x3F},
        {attributes("1", R"("x")", kOn, kOn), 0x3E},
        {attributes("1", kOn, R"("Disabled")", kOn), 0x3D},
        {attributes("1", kOn, kOn, R"("Disabled")"), 0x33},
        {attributes("1", R"("enabled")", kOn, kOn), 0x3E},
        {attributes("7", kOn, kOn, "null"), 0x33},
        {attributes("true", R"("No")", kOn, kOn), 0x3E},
        {attributes(R"("1")", R"("No")", kOn, kOn), 0x3F},
        {attributes("false", R"("No")", kOn, kOn), 0x3F},
        {attributes("0.5", R"("No")", kOn, kOn), 0x3F},
        {attributes("1.9", R"("No")", kOn, kOn), 0x3E},
        {attributes("-0.5", R"("No")", kOn, kOn), 0x3F},
        {attributes("1e300", R"("No")", kOn, kOn), 0x3E},
        {R"({"Attributes": {"IDModule.1.BrandStatus": 1}})", 0x30},
        {R"({"attributes": {"idmodule.1.brandstatus": 1, "IDMODULE.1.ALLOWUPDATE": "Enabled",
            "IDModule.1.AllowBIOSUpdate": "Enabled", "IDModule.1.AllowTROVIKUpdate": "Enabled"}})",
         0x3F},
        {R"({"Attributes": {"IDModule.1.AllowUpdate": "No"}})", 0x3F},
        {R"({"Other": {}})", 0x3F, false},
        {R"([1, 2])", 0x3F, false},
        {R"({"Attributes": "IDModule.1.BrandStatus"})", 0x3F, false},
        {"not json", 0x3F, false},
        {"", 0x3F, false},
    };
    for (const auto& c : cases) {
        ResetRedfishPMDetailsForTesting();
        EXPECT_EQ(parse_redfish_pm_attributes(c.body), c.read) << c.body;
        EXPECT_EQ(RedfishPMFlagsForTesting(), c.flags) << c.body;
    }
}

TEST_F(RedfishPmDetails, AReadyTrovikThatGrantsEverything) {
    EXPECT_EQ(get_redfish_pm_details(), 0x3Fu);
    auto requests = sim_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, kRedfishPMAttributesUri);
    EXPECT_EQ(requests[1].header("Authorization"), "bearer test-token");
    EXPECT_FALSE(API_KPX_REDFISH::IsInitialized());
    EXPECT_FALSE(bmc_.state().usb.nic_on);
}

// Attributes that were not read leave every update allowed but the BMC not reported ready, and
// say why in one line of the debug log.
TEST_F(RedfishPmDetails, AnswersAndTheirMasks) {
    struct Case {
        const char* name;
        std::vector<SimReply> replies;
        uint32_t flags;
        const char* unread;  // why the permissions were not read; null when they were
        bool untrusted = false;  // the service's certificate does not verify
    };
    const std::vector<Case> cases = {
        {"updates refused", {SimReply::json(200, attributes("1", R"("Disabled")", kOn, kOn))}, 0x3E,
         nullptr},
        {"brand status 0", {SimReply::json(200, attributes("0", R"("Disabled")", kOn, kOn))}, 0x3F,
         nullptr},
        {"not JSON", {SimReply::malformed_json()}, 0x1F,
         "the BMC's answer (HTTP status 200) is not JSON with the attributes"},
        {"no attributes", {SimReply::json(202, R"({"Other": {}})")}, 0x1F,
         "the BMC's answer (HTTP status 202) is not JSON with the attributes"},
        {"not found", {SimReply::with_status(404)}, 0x1F, "the BMC answered with HTTP status 404"},
        {"unauthorised", {SimReply::with_status(401)}, 0x1F,
         "the BMC answered with HTTP status 401"},
        {"server error", {SimReply::with_status(500)}, 0x1F,
         "the BMC answered with HTTP status 500"},
        {"unavailable", {SimReply::with_status(503)}, 0x1F,
         "the BMC answered with HTTP status 503"},
        {"no answer", {SimReply::close_without_answer()}, 0x1F,
         "the BMC did not answer or did not become ready"},
        // An answer far longer than an attribute answer is refused before it is read whole (the
        // transfer's line says so); one within that length is not read into a tree of a value
        // per two bytes.
        {"64 MiB of values", {SimReply::json(200, kp::test::json_array_of_zeros(64u << 20))}, 0x1F,
         "the BMC did not answer or did not become ready"},
        {"1 MiB of values", {SimReply::json(200, kp::test::json_array_of_zeros(1u << 20))}, 0x1F,
         "the BMC's answer (HTTP status 200) is not JSON with the attributes"},
        {"TLS failure", {SimReply::profile()}, 0x1F,
         "the BMC did not answer or did not become ready", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResetRedfishPMDetailsForTesting();
        Answer(c.replies);
        RedfishTlsSettings tls;
        tls.ca_file = c.untrusted ? sim_.pki().untrusted_ca_file() : sim_.ca_file();
        ASSERT_EQ(API_KPX_REDFISH::SetTlsSettings(tls), 0);
        const auto before = UnreadLines();
        EXPECT_EQ(get_redfish_pm_details(), c.flags);
        const auto lines = UnreadLines();
        if (c.unread == nullptr) {
            EXPECT_EQ(lines.size(), before.size());
        } else {
            ASSERT_EQ(lines.size(), before.size() + 1);
            EXPECT_EQ(lines.back(), std::string(kUnread) + c.unread + kKept);
        }
    }
}

TEST_F(RedfishPmDetails, OtherBmcsAndFailedSetUps) {
    // Without the HTTP library nothing is asked and the permissions stay; the BMC was not read,
    // so it is not reported ready.
    platform_.on_shell_capture([](const std::string&) { return kp::ShellOutput{256, ""}; });
    EXPECT_EQ(get_redfish_pm_details(), 0x1Fu);
    EXPECT_TRUE(sim_.requests().empty());
    const std::string unread =
        std::string(kUnread) + "the Redfish connection could not be set up" + kKept;
    EXPECT_EQ(UnreadLines(), std::vector<std::string>{unread});
    // A BMC that is no Trovik: bits 4 and 5 go, no Redfish at all.
    bmc_.update([](SimBmc::State& s) { s.kind = SimBmc::Kind::Ymb; });
    EXPECT_EQ(get_redfish_pm_details(), 0x0Fu);
    EXPECT_EQ(CountRequests(kSetRequests), 0u);
    // A BMC whose kind cannot be learned counts as another kind.
    ResetRedfishPMDetailsForTesting();
    bmc_.script(kBmcKind, {Reply::send_fails()});
    EXPECT_EQ(get_redfish_pm_details(), 0x0Fu);
}

TEST_F(RedfishPmDetails, ABmcThatNeverBecomesReadyKeepsThePermissions) {
    sim_.script("POST",
                "/redfish/v1/Managers/Trovik.Embedded.1/Oem/Vesk/VeskJVService/Actions/"
                "VeskJVService.GetRemoteServicesAPIStatus",
                {SimReply::with_status(503)});
    EXPECT_EQ(get_redfish_pm_details(), 0x1Fu);
    auto sleeps = platform_.sleeps();
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), std::chrono::seconds(30)), 25);
}

// A TERM at any moment of the query (the link's set-up, the wait for a ready BMC, the attribute
// read in flight) ends it within a few seconds: nothing is asked after it but switching the link
// off, the link and everything else set up is taken down, the update side is refused (a ready
// Trovik that allows nothing) and the permissions keep what they held.
TEST_F(RedfishPmDetails, ATermAtAnyMomentIsRefusedAndTakesEverythingDown) {
    using Clock = std::chrono::steady_clock;
    const char* const kJV =
        "/redfish/v1/Managers/Trovik.Embedded.1/Oem/Vesk/VeskJVService/Actions/"
        "VeskJVService.GetRemoteServicesAPIStatus";
    size_t ipmi_at_stop = 0;
    size_t http_at_stop = 0;
    Clock::time_point stopped_at;
    auto stop = [&] {
        if (kp::stop_requested()) return;
        ipmi_at_stop = bmc_.requests().size();
        http_at_stop = sim_.requests().size();
        stopped_at = Clock::now();
        kp::request_stop(SIGTERM);
    };
    enum class Moment { LinkPause, ReadinessWait, ReadInFlight };
    for (const Moment moment : {Moment::LinkPause, Moment::ReadinessWait, Moment::ReadInFlight}) {
        SCOPED_TRACE(static_cast<int>(moment));
        kp::clear_stop_for_tests();
        sim_.script("POST", kJV, {SimReply::profile()});
        Answer({SimReply::profile()});
        platform_.on_sleep([](std::chrono::milliseconds) {});
        switch (moment) {
            case Moment::LinkPause:
                platform_.on_sleep([&](std::chrono::milliseconds) { stop(); });
                break;
            case Moment::ReadinessWait:
                sim_.script("POST", kJV, {SimReply::with_status(503).calling(stop)});
                break;
            case Moment::ReadInFlight:
                Answer({SimReply::never_answer().calling(stop)});
                break;
        }
        EXPECT_EQ(get_redfish_pm_details(), 0x30u);
        EXPECT_LT(Clock::now() - stopped_at, std::chrono::seconds(5));
        platform_.on_sleep([](std::chrono::milliseconds) {});
        EXPECT_EQ(sim_.requests().size(), http_at_stop);
        const auto ipmi = bmc_.requests();
        for (size_t i = ipmi_at_stop; i < ipmi.size(); ++i) {
            const Bytes& r = ipmi[i];
            EXPECT_TRUE(r.size() >= 3 && r[0] == 0x30 && r[1] == 0xCF && r[2] == 0x00)
                << "request " << i << " after the stop is no switch-off";
        }
        EXPECT_FALSE(bmc_.state().usb.nic_on);
        EXPECT_FALSE(net_.link("trovik").has_value());
        EXPECT_FALSE(API_KPX_REDFISH::IsInitialized());
        EXPECT_EQ(KPXUsbnicIPMIHelper::GetInstance(), nullptr);
        EXPECT_TRUE(net_.open_fds().empty());
        EXPECT_TRUE(bmc_.open_fds().empty());
        EXPECT_EQ(RedfishPMFlagsForTesting(), 0x3Fu);
    }
}

TEST_F(RedfishPmDetails, AClearedPermissionStaysClearedForTheProcess) {
    Answer({SimReply::json(200, attributes("1", R"("Disabled")", kOn, kOn))});
    EXPECT_EQ(get_redfish_pm_details(), 0x3Eu);
    Answer({SimReply::profile()});
    EXPECT_EQ(get_redfish_pm_details(), 0x3Eu);
    // Bits 4 and 5 follow each answer.
    Answer({SimReply::close_without_answer()});
    EXPECT_EQ(get_redfish_pm_details(), 0x1Eu);
    Answer({SimReply::profile()});
    EXPECT_EQ(get_redfish_pm_details(), 0x1Eu);
}

}  // namespace
