// One Redfish call end to end inside the process: the simulated BMC over IPMI, the simulated
// host network for the USB link, the simulated Redfish service at the address the BMC reports.
#include <gtest/gtest.h>

#include "KPXRedfishCRUDWrapper.h"
#include "usb_link_fixture.h"

namespace {

using namespace redfish_test;
using kp::test::SimRedfish;
using kp::test::SimRedfishOptions;
using kp::test::SimReply;
using Reply = SimBmc::Reply;

constexpr char kAttributes[] =
    "/redfish/v1/Managers/Trovik.Embedded.1/Oem/Vesk/VeskAttributes/Trovik.Embedded.1?$select="
    "Attributes/IDModule.1.AllowUpdate,Attributes/IDModule.1.BrandStatus,Attributes/"
    "IDModule.1.AllowBIOSUpdate,Attributes/IDModule.1.AllowTROVIKUpdate";
constexpr char kJV[] =
    "/redfish/v1/Managers/Trovik.Embedded.1/Oem/Vesk/VeskJVService/Actions/"
    "VeskJVService.GetRemoteServicesAPIStatus";
const std::string kDashes(91, '-');

class RedfishOperation : public UsbLinkTest {
protected:
    RedfishOperation() : UsbLinkTest(false) { ServeFrom(sim_); }

    int32_t Get(KPXRedfishCRUDOperation& operation, std::string& body) {
        return operation.ExecuteRedfishCall(1, kAttributes, body, "", "");
    }

    // Everything a call set up is gone again.
    void ExpectTornDown() {
        EXPECT_FALSE(API_KPX_REDFISH::IsInitialized());
        EXPECT_EQ(KPXUsbnicIPMIHelper::GetInstance(), nullptr);
        EXPECT_FALSE(bmc_.state().usb.nic_on);
        EXPECT_FALSE(net_.link("trovik").has_value());
        EXPECT_TRUE(net_.open_fds().empty());
        EXPECT_TRUE(bmc_.open_fds().empty());
    }

    size_t Requests(const std::string& method, const std::string& target) const {
        return redfish_test::count_requests(sim_, method, target);
    }

    SimRedfish sim_;
};

TEST_F(RedfishOperation, ATrovikThatIsReadyAnswersTheGet) {
    KPXRedfishCRUDOperation operation;
    EXPECT_EQ(operation.GetBMCType(), 1);
    std::string body = "old";
    EXPECT_EQ(Get(operation, body), 200);
    EXPECT_NE(body.find("\"IDModule.1.AllowUpdate\""), std::string::npos);
    ExpectTornDown();
    // The readiness POST and the GET, each with a bearer token of its own exchange.
    auto requests = sim_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, kJV);
    EXPECT_EQ(requests[1].target, kAttributes);
    for (const auto& r : requests) EXPECT_EQ(r.header("Authorization"), "bearer test-token");
    EXPECT_EQ(CountRequests(kTokenRequest), 2u);
    // The host end of the link got its address.
    EXPECT_NE(std::find(net_.calls().begin(), net_.calls().end(), "SIOCSIFADDR trovik 127.0.0.2"),
              net_.calls().end());

    auto log = LogMessages();
    auto at = [&](const std::string& m) { return std::find(log.begin(), log.end(), m); };
    ASSERT_NE(at("RedfishLib Intialize successful"), log.end());
    ASSERT_NE(at("waitTillTrovikReadyToPerformJob"), log.end());
    auto success = at("KPXRedfishCRUDOperation::ExecuteRedfishCall() CreateRedfishInterfaceObj Success");
    ASSERT_NE(success, log.end());
    EXPECT_EQ(*(success + 1), "");  // the post data of a GET
    EXPECT_NE(LogText().find("RESPONSE :" + body + "\n"), std::string::npos);
    EXPECT_EQ(log.back(), kDashes);
    EXPECT_EQ(CountLog("USB NIC enable:return:0"), 1u);
    EXPECT_EQ(CountLog("USB NIC disable:return:0"), 1u);
    EXPECT_EQ(LogText().find("test-token"), std::string::npos);
}

TEST_F(RedfishOperation, WithoutTheHttpLibraryNothingIsSetUp) {
    platform_.on_shell_capture([](const std::string&) { return kp::ShellOutput{256, ""}; });
    KPXRedfishCRUDOperation operation;
    std::string body = "untouched";
    EXPECT_EQ(Get(operation, body), 0);
    EXPECT_EQ(body, "untouched");
    auto log = LogMessages();
    EXPECT_NE(std::find(log.begin(), log.end(), "RedfishLib Initiaze  error code 57345"), log.end());
    EXPECT_EQ(log.back(), kDashes);
    EXPECT_EQ(CountLog(kDashes), 2u);
    EXPECT_EQ(CountRequests(kSetRequests), 0u);
    EXPECT_TRUE(sim_.requests().empty());
}

TEST_F(RedfishOperation, TheBmcKindChoosesTheWait) {
    // A YMB polls the BMC resource; no JV status request.
    bmc_.update([](SimBmc::State& s) { s.kind = SimBmc::Kind::Ymb; });
    {
        KPXRedfishCRUDOperation operation;
        EXPECT_EQ(operation.GetBMCType(), 2);
        std::string body;
        EXPECT_EQ(Get(operation, body), 200);
    }
    EXPECT_EQ(Requests("GET", "/redfish/v1/Managers/bmc"), 1u);
    EXPECT_EQ(Requests("POST", kJV), 0u);
    EXPECT_EQ(CountLog("waitTillYMBReadyToPerformJob"), 1u);
    // A kind that could not be learned: no wait at all.
    bmc_.update([](SimBmc::State& s) { s.kind = SimBmc::Kind::Trovik; });
    bmc_.script(kBmcKind, {Reply::send_fails(), Reply::model()});
    KPXRedfishCRUDOperation unknown;
    EXPECT_EQ(unknown.GetBMCType(), 0);
    EXPECT_EQ(CountLog("SetBMCType::Failed to Get Connected BMC"), 1u);
    std::string body;
    EXPECT_EQ(Get(unknown, body), 200);
    EXPECT_EQ(Requests("GET", "/redfish/v1/Managers/bmc"), 1u);
    EXPECT_EQ(Requests("POST", kJV), 0u);
    EXPECT_EQ(Requests("GET", kAttributes), 2u);
}

TEST_F(RedfishOperation, ABmcThatStaysBusyGivesMinusOneAfterAnEarlier200) {
    KPXRedfishCRUDOperation operation;
    std::string body;
    ASSERT_EQ(Get(operation, body), 200);
    sim_.script("POST", kJV, {SimReply::with_status(503)});
    body = "kept";
    EXPECT_EQ(Get(operation, body), -1);
    EXPECT_EQ(body, "kept");
    EXPECT_EQ(Requests("POST", kJV), 1u + 25u);
    EXPECT_EQ(Requests("GET", kAttributes), 1u);
    EXPECT_EQ(CountLog("KPXRedfishCRUDOperation::ExecuteRedfishCall() InitializeRedfishInterface "
                       "failed, device not ready"),
              1u);
    ExpectTornDown();
    // Two complete set-ups: the link was switched on twice and off twice.
    EXPECT_EQ(CountRequests(kSetPtMode), 4u);
}

TEST_F(RedfishOperation, AFailedSetUpKeepsTheLastStatus) {
    KPXRedfishCRUDOperation operation;
    std::string body;
    ASSERT_EQ(Get(operation, body), 200);
    // The link cannot be switched on: no request, the status of the call before.
    bmc_.script(kSetPtMode, {Reply::code(0xCC)});
    body = "kept";
    EXPECT_EQ(Get(operation, body), 200);
    EXPECT_EQ(body, "kept");
    EXPECT_EQ(Requests("GET", kAttributes), 1u);
    EXPECT_FALSE(API_KPX_REDFISH::IsInitialized());
    // A request type without a request object.
    bmc_.clear_scripts();
    for (int type : {0, 5}) {
        EXPECT_EQ(operation.ExecuteRedfishCall(type, kAttributes, body, "", ""), 200);
    }
    EXPECT_EQ(CountLog("KPXRedfishCRUDOperation::ExecuteRedfishCall() CreateRedfishInterfaceObj "
                       "Failed"),
              2u);
    EXPECT_EQ(body, "kept");
    ExpectTornDown();
}

// A set-up that fails after the link was switched on (its interface never shows) still switches
// it back, as every other road does.
TEST_F(RedfishOperation, ASetUpThatFailsHalfWaySwitchesTheLinkBack) {
    net_.set_usb_nic_reaction([](FakeHostNetwork&, bool) {});
    KPXRedfishCRUDOperation operation;
    std::string body = "kept";
    EXPECT_EQ(Get(operation, body), 0);
    EXPECT_EQ(body, "kept");
    EXPECT_EQ(CountRequests(kSetPtMode), 2u);  // on, and off again
    EXPECT_TRUE(sim_.requests().empty());
    ExpectTornDown();
}

TEST_F(RedfishOperation, NoAnswerEmptiesTheBody) {
    sim_.script("GET", kAttributes, {SimReply::close_without_answer()});
    KPXRedfishCRUDOperation operation;
    std::string body = "old";
    EXPECT_EQ(Get(operation, body), -1);
    EXPECT_EQ(body, "");
    EXPECT_EQ(CountLog("RESPONSE :"), 1u);
    EXPECT_EQ(CountLog("RESPONSE HEADER :"), 1u);
    ExpectTornDown();
}

TEST_F(RedfishOperation, ABmcWithoutTokenCommandsIsAskedWithoutAuthorization) {
    bmc_.update([](SimBmc::State& s) { s.usb.token_supported = false; });
    sim_.set_token("");
    KPXRedfishCRUDOperation operation;
    std::string body;
    EXPECT_EQ(Get(operation, body), 200);
    for (const auto& r : sim_.requests()) EXPECT_EQ(r.header_count("Authorization"), 0u);
    EXPECT_EQ(CountLog("CreateRedfishOAuthAuthIF Ret Code = 57360"), 1u);
    EXPECT_EQ(CountLog("CreateRedfishOAuth succeeded"), 1u);
    ExpectTornDown();
}

TEST_F(RedfishOperation, TheResponseHeadIsLoggedWithoutItsSecrets) {
    sim_.script("GET", kAttributes,
                {SimReply::profile().with_header("Set-Cookie", "sid=Sup3rSecretCookie")});
    KPXRedfishCRUDOperation operation;
    std::string body;
    ASSERT_EQ(Get(operation, body), 200);
    EXPECT_NE(operation.GetLastResponseHeader().find("Sup3rSecretCookie"), std::string::npos);
    EXPECT_EQ(LogText().find("Sup3rSecretCookie"), std::string::npos);
}

// A 17th-generation Trovik's address on the link is IPv6 text of eight full groups: it goes into
// the URL once, in brackets, and the transfer library takes that form (checked against the
// service on ::1). A BMC address beginning with a zero byte counts as none, so the operation's
// own call goes to a multicast address, which fails at once.
TEST_F(RedfishOperation, A17GTrovikIsReachedAtItsIPv6AddressInBrackets) {
    if (!SimRedfish::ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback on this host";
    SimRedfishOptions options;
    options.addresses = {"::1"};
    SimRedfish sim(options);
    ServeFrom(sim);
    ASSERT_EQ(API_KPX_REDFISH::Initialize("debug_status.log"), 0);
    redfish_test::TestTokenSource token({kp::test::kSimBearerToken});
    RedfishConnectionInfo connection = ConnectionTo(sim, &token, true);
    connection.host = "0000:0000:0000:0000:0000:0000:0000:0001";
    RedfishResponse response;
    EXPECT_EQ(GetURL(connection, kAttributes, connection.auth, &response, true), 0);
    EXPECT_EQ(response.httpStatus, 200);
    API_KPX_REDFISH::Finalize();

    bmc_.update([](SimBmc::State& s) {
        s.generation = 0x60;
        s.usb.address = ipv6_bytes("ff02::1");
    });
    bmc_.script(kBmcKind, {Reply::send_fails(), Reply::model()});
    KPXRedfishCRUDOperation operation;
    ASSERT_EQ(operation.GetBMCType(), 0);  // no readiness wait
    std::string body;
    EXPECT_EQ(Get(operation, body), -1);
    const std::string url = "https://[ff02:0000:0000:0000:0000:0000:0000:0001]:" +
                            std::to_string(sim.port()) + kAttributes;
    EXPECT_EQ(CountLog("GET: " + url), 1u);
    EXPECT_EQ(LogText().find("[["), std::string::npos);
    EXPECT_EQ(net_.link("trovik"), std::nullopt);
    EXPECT_EQ(CountLog("IPv6 address ff02::2 set on interface trovik "), 1u);
    ExpectTornDown();
}

}  // namespace
