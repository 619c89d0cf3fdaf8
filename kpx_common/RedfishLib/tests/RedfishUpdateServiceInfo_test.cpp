// The update service's addresses: which parser each BMC gets, the retries and link refreshes
// of the query, and BMC-named paths that would leave the BMC.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>

#include "KPXImplRedfishServiceInfo.h"
#include "stop_latch.h"
#include "update_services_fixture.h"

namespace {

using namespace redfish_test;

class UpdateServiceInfo : public UpdateServicesTest {
protected:
    // An object that learns kind and generation over IPMI but has no host: its getters never
    // send anything, so what a parse left is what they return.
    std::unique_ptr<KPXImplRedfishServiceInfo> ParseOnly() {
        RedfishConnectionInfo nowhere = connection_;
        nowhere.host.clear();
        return std::make_unique<KPXImplRedfishServiceInfo>(kUpdateService, nowhere);
    }
};

struct Addresses {
    std::string inventory, upload, install, rollback;
};

void ExpectAddresses(IKPXRedfishServiceInfo& info, const Addresses& a, const std::string& what) {
    EXPECT_EQ(info.getInventoryURL(), a.inventory) << what;
    EXPECT_EQ(info.getUploadURL(), a.upload) << what;
    EXPECT_EQ(info.getInstallURL(), a.install) << what;
    EXPECT_EQ(info.getRollbackURL(), a.rollback) << what;
}

TEST_F(UpdateServiceInfo, TheTrovikAnswerNamesTheInventoryAndTheFirstOemAction) {
    Start("trovik16");
    struct Case {
        std::string enabled;  // the member's JSON value; empty: no member
        bool expected;
    };
    const std::vector<Case> cases = {{"true", true}, {R"("true")", true}, {R"("True")", false},
                                     {"", false},    {"false", false},    {"1", false},
                                     {"null", false}};
    for (const auto& c : cases) {
        auto info = ParseOnly();
        std::string enabled = c.enabled.empty() ? "" : R"("ServiceEnabled": )" + c.enabled + ",";
        info->parseServiceResponse("{" + enabled + R"("FirmwareInventory": {"@odata.id": "/inv"},
               "Actions": {"Oem": {"#A.Install": {"target": "/first"},
                                   "#B.Install": {"target": "/second"}}}})");
        EXPECT_EQ(info->sendQuerytoRedfishService(), c.expected) << c.enabled;
        ExpectAddresses(*info, {"/inv", "/inv", "/first", ""}, c.enabled);
        // An answer that is not JSON changes nothing.
        info->parseServiceResponse(R"({"ServiceEnabled": )");
        EXPECT_EQ(info->sendQuerytoRedfishService(), c.expected) << c.enabled;
        EXPECT_EQ(info->getInstallURL(), "/first");
    }
    EXPECT_TRUE(Sim().requests().empty());
    EXPECT_EQ(CountLog("IP Address Invalid"), cases.size() * 3);
}

TEST_F(UpdateServiceInfo, PushAddressesAndTheMultipartFlagByBmcKind) {
    const std::string both =
        R"({"FirmwareInventory": {"@odata.id": "/inv"}, "HttpPushUri": "/push",
            "MultipartHttpPushUri": "/multi"})";
    const std::string pushOnly =
        R"({"FirmwareInventory": {"@odata.id": "/inv"}, "HttpPushUri": "/push"})";
    struct Case {
        std::string profile;
        std::string body;
        Addresses addresses;
        bool multipart;
    };
    const std::vector<Case> cases = {
        {"ymb", both, {"/inv", "/multi", "/multi", ""}, true},
        {"ymb", pushOnly, {"/inv", "/push", "/push", ""}, false},
        {"trovik17", both, {"/inv", "/multi", "/multi", "/multi"}, true},
        {"trovik17", pushOnly, {"/inv", "/push", "/push", ""}, false},
    };
    for (const auto& c : cases) {
        Start(c.profile);
        SetMultipartPushEnabled(!c.multipart);
        auto info = ParseOnly();
        info->parseServiceResponseYMB(c.body);
        EXPECT_EQ(IsMultipartPushEnabled(), c.multipart) << c.profile;
        ExpectAddresses(*info, c.addresses, c.profile);
        // The YMB parse leaves the enabled flag alone.
        EXPECT_FALSE(info->sendQuerytoRedfishService());
    }
}

TEST_F(UpdateServiceInfo, KindAndGenerationChooseTheParser) {
    struct Case {
        std::string profile;
        int kind, generation;
        bool enabled;
        Addresses addresses;
        size_t queries;  // after every getter: an address the BMC does not name is asked again
    };
    const std::vector<Case> cases = {
        {"trovik16", 1, 5, true, {kInventory, kInventory, kOemInstall, ""}, 2},
        {"trovik17", 1, 6, false, {kInventory, kMultipart, kMultipart, kMultipart}, 1},
        {"ymb", 2, 6, false, {kInventory, kMultipart, kMultipart, ""}, 2},
    };
    for (const auto& c : cases) {
        Start(c.profile);
        KPXImplRedfishServiceInfo info(kUpdateService, connection_);
        EXPECT_EQ(info.bmcType(), c.kind) << c.profile;
        EXPECT_EQ(info.generation(), c.generation) << c.profile;
        EXPECT_EQ(info.sendQuerytoRedfishService(), c.enabled) << c.profile;
        EXPECT_EQ(Requests("GET", kUpdateService), 1u) << c.profile;
        ExpectAddresses(info, c.addresses, c.profile);
        EXPECT_EQ(Requests("GET", kUpdateService), c.queries) << c.profile;
        EXPECT_EQ(RequestsTo("GET", kUpdateService)[0].header("Authorization"),
                  "bearer test-token");
    }
}

TEST_F(UpdateServiceInfo, BusyAnswersArePausedTenSecondsEach) {
    Start("trovik16");
    // Each GET retries a busy answer eleven times itself: ten busy attempts, then an answer.
    std::vector<SimReply> replies(10 * 11, SimReply::with_status(503));
    replies.push_back(SimReply::profile());
    Sim().script("GET", kUpdateService, replies);
    KPXImplRedfishServiceInfo info(kUpdateService, connection_);
    EXPECT_TRUE(info.sendQuerytoRedfishService());
    EXPECT_EQ(Requests("GET", kUpdateService), 111u);
    EXPECT_EQ(SleepSeconds(), std::vector<long>(10 * 11 + 10, 10));
    for (int counter = 10; counter >= 1; --counter) {
        EXPECT_EQ(CountLog(" retryQuerytoRedfishService HTTP Status: 503, RetryCount = " +
                           std::to_string(counter) + ", sleepSec = 10, retCode=57847"),
                  1u)
            << counter;
    }
    EXPECT_EQ(CountLog(" retryQuerytoRedfishService HTTP Status: 200, RetryCount=0, retcode=0"),
              1u);
    EXPECT_EQ(info.getInstallURL(), kOemInstall);
    EXPECT_EQ(CountLog("Refreshing the usbnic channel connection."), 0u);
}

TEST_F(UpdateServiceInfo, ABmcThatNeverAnswersGetsThreeLinkRefreshesPerQuery) {
    Start("trovik16");
    Sim().script("GET", kUpdateService, {SimReply::close_without_answer()});
    KPXImplRedfishServiceInfo info(kUpdateService, connection_);
    EXPECT_EQ(info.getInventoryURL(), "");
    // Eleven GETs of one cycle each, three attempts a cycle.
    EXPECT_EQ(Requests("GET", kUpdateService), 11u * 3u);
    EXPECT_EQ(CountLog("Refreshing the usbnic channel connection."), 3u);
    EXPECT_EQ(CountLog("USBNIC Connection disabled"), 3u);
    EXPECT_EQ(CountLog("USBNIC Connection enabled"), 3u);
    EXPECT_EQ(CountLogStartingWith("sendQuerytoRedfishService Ret code = 49"), 1u);  // 0xC0..
    // The next getter starts over.
    EXPECT_EQ(info.getUploadURL(), "");
    EXPECT_EQ(Requests("GET", kUpdateService), 2u * 11u * 3u);
    EXPECT_EQ(CountLog("Refreshing the usbnic channel connection."), 6u);
}

// A TERM while a refresh has the link switched off (in the pause after it) ends the refresh and
// the query, but the link, on when the refresh found it, is switched on again after the BMC's
// pause (within the undo's budget): the run does not leave a link it found on switched off.
// Nothing but that goes out after the stop.
TEST_F(UpdateServiceInfo, AStopWhileARefreshHasTheLinkOffSwitchesItOnAgain) {
    Start("trovik16");
    bmc_.update([](SimBmc::State& s) { s.usb.nic_on = true; });
    Sim().script("GET", kUpdateService, {SimReply::close_without_answer()});
    size_t requests_at_stop = 0;
    platform_.on_sleep([this, &requests_at_stop](std::chrono::milliseconds) {
        if (bmc_.state().usb.nic_on || kp::stop_requested()) return;
        requests_at_stop = bmc_.requests().size();
        kp::request_stop(SIGTERM);
    });
    KPXImplRedfishServiceInfo info(kUpdateService, connection_);
    EXPECT_FALSE(info.sendQuerytoRedfishService());
    ASSERT_TRUE(kp::stop_requested());
    EXPECT_TRUE(bmc_.state().usb.nic_on);
    EXPECT_EQ(CountLog("Refreshing the usbnic channel connection."), 1u);
    EXPECT_EQ(CountLog("USBNIC Connection enabled"), 0u);
    EXPECT_EQ(Requests("GET", kUpdateService), 3u);
    // The five requests that switch it on, nothing else.
    const auto all = bmc_.requests();
    const std::vector<Bytes> after(all.begin() + static_cast<long>(requests_at_stop), all.end());
    EXPECT_EQ(after.size(), 5u);
    for (const Bytes& request : after) {
        EXPECT_TRUE(request.size() >= kSetRequests.size() &&
                    std::equal(kSetRequests.begin(), kSetRequests.end(), request.begin()));
    }
    EXPECT_TRUE(net_.waits().empty());
    EXPECT_EQ(platform_.sleeps().back(), kp::kUndoPauseBudget);
}

TEST_F(UpdateServiceInfo, ALinkRefreshMovesTheQueryToTheAddressTheBmcReports) {
    Start("trovik16");
    connection_.host = "127.0.0.2";  // nothing listens there
    KPXImplRedfishServiceInfo info(kUpdateService, connection_);
    EXPECT_TRUE(info.sendQuerytoRedfishService());
    EXPECT_EQ(info.connection().host, "127.0.0.1");
    EXPECT_EQ(info.connection().port, Sim().port());
    EXPECT_EQ(CountLog("Refreshing the usbnic channel connection."), 1u);
    EXPECT_EQ(Requests("GET", kUpdateService), 1u);
    EXPECT_EQ(info.getInstallURL(), kOemInstall);
}

TEST_F(UpdateServiceInfo, PathsThatWouldLeaveTheBmcAreNotTaken) {
    Start("trovik17");
    const std::vector<std::string> hostile = {"@h/x", "//h/x",   "https://h/x",
                                              "/a b", "/x\\\\y", "x/y"};
    for (const auto& path : hostile) {
        auto info = ParseOnly();
        info->parseServiceResponse(R"({"FirmwareInventory": {"@odata.id": ")" + path +
                                   R"("}, "Actions": {"Oem": {"#A": {"target": ")" + path +
                                   R"("}}}})");
        ExpectAddresses(*info, {"", "", "", ""}, path);
        info->parseServiceResponseYMB(R"({"FirmwareInventory": {"@odata.id": "/inv"},
            "HttpPushUri": "/push", "MultipartHttpPushUri": ")" +
                                      path + R"("})");
        EXPECT_FALSE(IsMultipartPushEnabled()) << path;
        ExpectAddresses(*info, {"/inv", "/push", "/push", ""}, path);
    }
    EXPECT_EQ(CountLog("Refused the firmware inventory the BMC named: not a plain absolute path "
                       "on the BMC"),
              hostile.size());
    // A query is part of a plain path.
    auto info = ParseOnly();
    info->parseServiceResponseYMB(R"({"HttpPushUri": "/push?$select=a"})");
    EXPECT_EQ(info->getInstallURL(), "/push?$select=a");
    EXPECT_TRUE(Sim().requests().empty());
}

}  // namespace
