// Readiness waits and system information against the simulated Redfish service.
#include <gtest/gtest.h>

#include <memory>

#include "KPXImplRedfishSystemInfo.h"
#include "redfish_fixture.h"

namespace {

using kp::test::SimRedfish;
using kp::test::SimRedfishOptions;
using kp::test::SimReply;
using redfish_test::RedfishTest;
using redfish_test::TestTokenSource;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Resource that the YMB wait polls and that getBMCReady reads.
constexpr char kBmc[] = "/redfish/v1/Managers/bmc";
constexpr char kJV[] =
    "/redfish/v1/Managers/Trovik.Embedded.1/Oem/Vesk/VeskJVService/Actions/"
    "VeskJVService.GetRemoteServicesAPIStatus";
// Resource that QuerytoRedfishServiceSystemGeneration reads; the retry test scripts it.
constexpr char kGeneration[] =
    "/redfish/v1/Systems/System.Embedded.1/Oem/Vesk/VeskSystem/System.Embedded.1";

// The value is spliced in as raw JSON text, so callers pass either a quoted string or a bare
// literal. For example, bmcReady("true") yields {"Oem": {"Vesk": {"BMCReady": true}}}.
std::string bmcReady(const std::string& value) {
    return R"({"Oem": {"Vesk": {"BMCReady": )" + value + "}}}";
}

// Each test gets its own simulated service, a token source that hands out "test-token", and wait
// settings that the connection reaches through a pointer.
class RedfishReadiness : public RedfishTest {
protected:
    RedfishReadiness() {
        InitializeTrusting(sim_.ca_file());
        connection_ = ConnectionTo(sim_, &token_);
        // The connection points at the fixture's wait_ rather than holding a copy. Changes made
        // after an info object is built are therefore still seen, even changes made during a
        // pause, as the interval test relies on.
        connection_.jobWaitStatus = &wait_;
    }

    size_t Requests(const std::string& method, const std::string& target) const {
        return redfish_test::count_requests(sim_, method, target);
    }
    // The platform records pauses as milliseconds; chrono equality lets seconds(30) match a
    // recorded 30000 ms.
    size_t Sleeps(std::chrono::seconds length) const {
        auto all = platform_.sleeps();
        return static_cast<size_t>(std::count(all.begin(), all.end(), length));
    }

    SimRedfish sim_;
    TestTokenSource token_{{"test-token"}};
    JobWaitStatusInfo wait_;
    RedfishConnectionInfo connection_;
};

// Only "true" (quoted or bare) and exactly "Ready" are accepted. A trailing space or another case
// is refused, a missing Oem.Vesk level is a general failure, and a body that is not JSON is
// RF_JSON_INVALID.
TEST_F(RedfishReadiness, BmcReadyTextDecides) {
    struct Case {
        std::string value;
        int result;
    };
    const std::vector<Case> cases = {{R"("true")", 0},         {"true", 0},
                                     {R"("Ready")", 0},        {R"("Ready ")", RF_GENERAL_FAILURE},
                                     {R"("READY")", RF_GENERAL_FAILURE},
                                     {"false", RF_GENERAL_FAILURE}, {"null", RF_GENERAL_FAILURE}};
    KPXImplRedfishSystemInfo info(connection_);
    for (const auto& c : cases) {
        sim_.script("GET", kBmc, {SimReply::json(200, bmcReady(c.value))});
        EXPECT_EQ(info.getBMCReady(), c.result) << c.value;
    }
    sim_.script("GET", kBmc, {SimReply::json(200, R"({"Oem": {"Other": {}}})")});
    EXPECT_EQ(info.getBMCReady(), RF_GENERAL_FAILURE);
    sim_.script("GET", kBmc, {SimReply::malformed_json()});
    EXPECT_EQ(info.getBMCReady(), RF_JSON_INVALID);
    EXPECT_EQ(CountLog("BMCReady is true"), 2u);
}

// A single GET and a single POST are sent and there are no pauses. The YMB wait's GET comes first,
// so the JV POST is the second request.
TEST_F(RedfishReadiness, AReadyBmcIsReadyAtTheFirstPoll) {
    sim_.script("GET", kBmc, {SimReply::json(200, bmcReady("true"))});
    KPXImplRedfishSystemInfo info(connection_);
    EXPECT_EQ(info.waitTillYMBReady(), 0);
    EXPECT_EQ(info.waitTillTrovikReady(), 0);
    EXPECT_TRUE(platform_.sleeps().empty());
    EXPECT_EQ(CountLog("waitTillTrovik is : Ready"), 1u);
    // The JV status request: bearer token, JSON type, an empty object as the library prints it.
    auto posts = sim_.requests();
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[1].method, "POST");
    EXPECT_EQ(posts[1].target, kJV);
    EXPECT_EQ(posts[1].header("Authorization"), "bearer test-token");
    EXPECT_EQ(posts[1].header("Content-Type"), "application/json");
    EXPECT_EQ(posts[1].body, "{\n}");
}

// The JV wait is satisfied by JVStatus "Ready", while the Trovik wait sees Status "x". With a 60 s
// maximum and 30 s pauses, elapsed time runs 30, 60, 90, and the wait stops once 90 exceeds 60.
// That gives three polls plus the JV wait's one.
TEST_F(RedfishReadiness, TheTrovikWaitReadsStatusAndTheJVWaitReadsJVStatus) {
    sim_.script("POST", kJV,
                {SimReply::json(200, R"({"Status": "x", "JVStatus": "Ready"})")});
    wait_.maxReadyWaitSeconds = 60;
    KPXImplRedfishSystemInfo info(connection_);
    EXPECT_EQ(info.waitTillJVReady(), 0);
    EXPECT_TRUE(platform_.sleeps().empty());
    EXPECT_EQ(info.waitTillTrovikReady(), RF_GENERAL_FAILURE);
    // Polls at 0, 30 and 60 s; the pause after the third ends the wait.
    EXPECT_EQ(Requests("POST", kJV), 1u + 3u);
    EXPECT_EQ(Sleeps(seconds(30)), 3u);
    EXPECT_EQ(CountLog("waitTillJVReady JV is ready to : Ready"), 1u);
    EXPECT_EQ(CountLog("waitTillTrovik is not ready. Waiting for 90 havingwith max wait time 60"), 1u);
}

// A zero or negative interval means one poll and no sleep. Two rounds of the loop therefore give
// two of each request.
TEST_F(RedfishReadiness, AWaitWithoutAPauseEndsAfterItsFirstPoll) {
    sim_.script("GET", kBmc, {SimReply::json(200, bmcReady("false"))});
    sim_.script("POST", kJV, {SimReply::json(200, R"({"Status": "Busy"})")});
    KPXImplRedfishSystemInfo info(connection_);
    for (int pause : {0, -30}) {
        wait_.readyPollIntervalSeconds = pause;
        EXPECT_EQ(info.waitTillYMBReady(), RF_GENERAL_FAILURE) << pause;
        EXPECT_EQ(info.waitTillTrovikReady(), RF_GENERAL_FAILURE) << pause;
    }
    EXPECT_EQ(Requests("GET", kBmc), 2u);
    EXPECT_EQ(Requests("POST", kJV), 2u);
    EXPECT_TRUE(platform_.sleeps().empty());
}

// The default settings give 25 polls and 25 pauses of 30 s: the log's 750 exceeds its 720 maximum
// only after the 25th pause. With a maximum of 30, the YMB wait polls twice. Each GET is itself
// retried in 11 cycles, giving 22 GETs and two more pauses.
TEST_F(RedfishReadiness, ABmcThatNeverBecomesReadyIsPolled25Times) {
    sim_.script("GET", kBmc, {SimReply::with_status(503)});
    sim_.script("POST", kJV, {SimReply::with_status(503)});
    KPXImplRedfishSystemInfo info(connection_);
    EXPECT_EQ(info.waitTillTrovikReady(), RF_GENERAL_FAILURE);
    EXPECT_EQ(Requests("POST", kJV), 25u);
    EXPECT_EQ(Sleeps(seconds(30)), 25u);
    EXPECT_EQ(CountLog("waitTillTrovik is not ready. Waiting for 750 havingwith max wait time 720"),
              1u);
    // The YMB's poll is a GET with its own retry cycles: 11 a poll.
    wait_.maxReadyWaitSeconds = 30;
    EXPECT_EQ(info.waitTillYMBReady(), RF_GENERAL_FAILURE);
    EXPECT_EQ(Requests("GET", kBmc), 2u * 11u);
    EXPECT_EQ(Sleeps(seconds(30)), 27u);
}

// A readiness answer is a few hundred bytes: one far longer, even a valid one, is refused before
// it is read whole, and the wait polls again after its pause.
TEST_F(RedfishReadiness, AReadinessAnswerLongerThanItsCapIsNoReadyAnswer) {
    // The padded answer is 300 KiB sent in chunks, and the first POST answer is 64 MiB. Both
    // exceed the 262144-byte cap named in the log. Each wait refuses its first answer, pauses
    // once, and accepts its second.
    const std::string padded = R"({"Oem": {"Vesk": {"BMCReady": "true"}}, "Pad": ")" +
                               std::string(300u << 10, 'p') + "\"}";
    sim_.script("POST", kJV,
                {SimReply::json(200, kp::test::json_array_of_zeros(64u << 20)),
                 SimReply::json(200, R"({"Status": "Ready"})")});
    sim_.script("GET", kBmc,
                {SimReply::json(200, padded).in_chunks(), SimReply::json(200, bmcReady("true"))});
    KPXImplRedfishSystemInfo info(connection_);
    EXPECT_EQ(info.waitTillTrovikReady(), 0);
    EXPECT_EQ(info.waitTillYMBReady(), 0);
    EXPECT_EQ(Requests("POST", kJV), 2u);
    EXPECT_EQ(Requests("GET", kBmc), 2u);
    EXPECT_EQ(Sleeps(seconds(30)), 2u);
    EXPECT_EQ(CountLog("The BMC's answer is longer than the 262144 bytes this request takes: "
                       "refused"),
              2u);
}

// The hook changes the interval after the first pause, so later pauses use 50 s. Elapsed time runs
// 30, 80, 130, and 130 passes the 100 s maximum.
TEST_F(RedfishReadiness, TheIntervalIsReadAgainForEachPause) {
    sim_.script("POST", kJV, {SimReply::with_status(503)});
    wait_.maxReadyWaitSeconds = 100;
    platform_.on_sleep([this](milliseconds) { wait_.readyPollIntervalSeconds = 50; });
    KPXImplRedfishSystemInfo info(connection_);
    EXPECT_EQ(info.waitTillTrovikReady(), RF_GENERAL_FAILURE);
    EXPECT_EQ(platform_.sleeps(),
              (std::vector<milliseconds>{seconds(30), seconds(50), seconds(50)}));
}

// With the checks switched off, all three waits return 0 without a request. Between them, the
// Trovik and JV waits log the JV line twice.
TEST_F(RedfishReadiness, AWaitSwitchedOffOrWithoutSettingsSendsNothing) {
    wait_.trovikReadyCheck = false;
    wait_.ymbReadyCheck = false;
    KPXImplRedfishSystemInfo off(connection_);
    EXPECT_EQ(off.waitTillTrovikReady(), 0);
    EXPECT_EQ(off.waitTillYMBReady(), 0);
    EXPECT_EQ(off.waitTillJVReady(), 0);
    // With no wait settings at all, the YMB wait returns 0 and logs the NULL-object message
    // instead.
    connection_.jobWaitStatus = nullptr;
    KPXImplRedfishSystemInfo none(connection_);
    EXPECT_EQ(none.waitTillYMBReady(), 0);
    EXPECT_TRUE(sim_.requests().empty());
    EXPECT_EQ(CountLog("JV Ready check is false."), 2u);
    EXPECT_EQ(CountLog("BMC Ready check is false."), 1u);
    EXPECT_EQ(CountLog("BMC Ready object is NULL"), 1u);
    // Without a host no query is sent.
    connection_.host.clear();
    KPXImplRedfishSystemInfo nowhere(connection_);
    EXPECT_EQ(nowhere.getBMCReady(), RF_GENERAL_FAILURE);
    EXPECT_EQ(nowhere.QuerytoRedfishServiceSystemGeneration(), RF_GENERAL_FAILURE);
    EXPECT_EQ(CountLog("IP Address Invalid"), 1u);
    EXPECT_TRUE(sim_.requests().empty());
}

TEST_F(RedfishReadiness, SystemIdFirmwareAndGeneration) {
    KPXImplRedfishSystemInfo info(connection_);
    IKPXRedfishJVAttributeInfo* attribute = nullptr;
    ASSERT_EQ(info.getJVAttribute(&attribute), 0);
    // The object returned through the out-parameter belongs to the caller, so a unique_ptr deletes
    // it.
    std::unique_ptr<IKPXRedfishJVAttributeInfo> owned(attribute);
    EXPECT_EQ(owned->getSystemID(), "08ba");
    EXPECT_EQ(owned->getStatus(), "");
    IKPXRedfishTrovikInfo* trovik = nullptr;
    ASSERT_EQ(info.getTrovikInfo(&trovik), 0);
    std::unique_ptr<IKPXRedfishTrovikInfo> firmware(trovik);
    EXPECT_EQ(firmware->getFirmwareVersion(), "7.10.30.00");
    EXPECT_EQ(info.QuerytoRedfishServiceSystemGeneration(), 6);

    struct Case {
        std::string body;
        int generation;
    };
    // After "13G" sets 2, the next three bodies leave the value unchanged: the truncated text that
    // is not JSON, an empty generation string, and a body with no SystemGeneration field. "12G"
    // gives 0.
    const std::vector<Case> cases = {{R"({"SystemGeneration": "16G"})", 5},
                                     {R"({"SystemGeneration": "14G Plus"})", 3},
                                     {R"({"SystemGeneration": "13G"})", 2},
                                     {R"({"SystemGeneration": "")", 2},  // not JSON: as it was
                                     {R"({"SystemGeneration": "")" + std::string("\"}"), 2},
                                     {R"({"Other": 1})", 2},
                                     {R"({"SystemGeneration": "12G"})", 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(info.parseServiceQueryResponseForRemoteSystemGeneration(c.body), c.generation)
            << c.body;
    }
    // An empty body returns 0, and generation() reports the same 0.
    EXPECT_EQ(info.parseServiceQueryResponseForRemoteSystemGeneration(""), 0);
    EXPECT_EQ(info.generation(), 0);

    // Missing levels give an empty id; an answer that is not JSON gives 0xE006 and no object.
    sim_.script("GET", "/redfish/v1/Systems/System.Embedded.1",
                {SimReply::json(200, R"({"Oem": {"Vesk": {}}})"), SimReply::malformed_json()});
    // Two scripted replies: the first has an empty Vesk level and yields id "" with status 0; the
    // second is not JSON, returns RF_JSON_INVALID and leaves the pointer null.
    attribute = nullptr;
    ASSERT_EQ(info.querySystemID(&attribute), 0);
    owned.reset(attribute);
    EXPECT_EQ(owned->getSystemID(), "");
    attribute = nullptr;
    EXPECT_EQ(info.querySystemID(&attribute), RF_JSON_INVALID);
    EXPECT_EQ(attribute, nullptr);
}

// A 503 is retried three times with 10 s pauses, so there are four GETs, logged with RetryCount
// counting down 3, 2, 1, 0. Each GET runs its own 11 transfer cycles, for 44 requests, and the
// query returns 0.
TEST_F(RedfishReadiness, TheGenerationQueryRetriesBusyAnswersThreeTimes) {
    sim_.script("GET", kGeneration, {SimReply::with_status(503)});
    KPXImplRedfishSystemInfo info(connection_);
    EXPECT_EQ(info.QuerytoRedfishServiceSystemGeneration(), 0);
    // Four GETs, each its own 11 cycles.
    EXPECT_EQ(Requests("GET", kGeneration), 4u * 11u);
    for (int count : {3, 2, 1, 0}) {
        EXPECT_EQ(CountLog(" QuerytoRedfishServiceSystemGeneration HTTP Status: 503, RetryCount = " +
                           std::to_string(count) + ", sleepSec = 10, retCode=57847"),
                  1u)
            << count;
    }
    // A 404 ends at once.
    sim_.script("GET", kGeneration, {SimReply::with_status(404)});
    // A 404 is not retried: it returns 0 and logs once, with RetryCount still 3.
    EXPECT_EQ(info.QuerytoRedfishServiceSystemGeneration(), 0);
    EXPECT_EQ(CountLog(" QuerytoRedfishServiceSystemGeneration HTTP Status: 404, RetryCount=3, "
                       "retcode=57748"),
              1u);
}

}  // namespace
