// The forced restart and the clean-up of queued firmware jobs.
#include <gtest/gtest.h>

#include "KPXImplRedfishSystemAction.h"
#include "update_services_fixture.h"

namespace {

using namespace redfish_test;

// The reset is posted to this action on the embedded system resource.
constexpr char kReset[] = "/redfish/v1/Systems/System.Embedded.1/Actions/ComputerSystem.Reset";
constexpr char kJobA[] = "/redfish/v1/Managers/Trovik.Embedded.1/Jobs/JID_A";
constexpr char kJobB[] = "/redfish/v1/Managers/Trovik.Embedded.1/Jobs/JID_B";

class SystemAction : public UpdateServicesTest {};

// Builds a job body that holds only its JobType.
std::string Job(const std::string& type) {
    return R"({"JobType": ")" + type + R"("})";
}

// The reset sends exactly one POST and never retries or sleeps, even on a 500.
TEST_F(SystemAction, TheResetIsOneForcedRestart) {
    Start("trovik16");
    KPXImplRedfishSystemAction action(connection_);
    EXPECT_EQ(action.resetHost(), 0);
    SimRequest post = RequestsTo("POST", kReset).at(0);
    // The expected body is the tab-indented text of a printed cJSON object.
    EXPECT_EQ(post.body, "{\n\t\"ResetType\":\t\"ForceRestart\"\n}");
    EXPECT_EQ(post.header("Content-Type"), "application/json");
    EXPECT_EQ(post.header("Authorization"), "bearer test-token");
    Sim().script("POST", kReset, {SimReply::with_status(500)});
    EXPECT_EQ(action.resetHost(), 0xE000 | 500);
    // Two POSTs in all, one per call, so the 500 was not retried.
    EXPECT_EQ(Requests("POST", kReset), 2u);
    EXPECT_TRUE(SleepSeconds().empty());
}

// Only jobs whose JobType is exactly "FirmwareUpdate" are deleted; unreadable queues or jobs are
// skipped and still give 0.
TEST_F(SystemAction, OnlyFirmwareUpdateJobsAreDeleted) {
    struct Case {
        std::string name;
        std::string queue;
        std::vector<std::pair<std::string, SimReply>> jobs;     // GET answers
        std::vector<std::pair<std::string, SimReply>> deletes;  // DELETE answers
        int result;
        std::vector<std::string> deleted;
    };
    // A queue whose two members point at job A and job B.
    const std::string both = R"({"Members": [{"@odata.id": ")" + std::string(kJobA) +
                             R"("}, {"@odata.id": ")" + kJobB + R"("}]})";
    const std::vector<Case> cases = {
        {"no members",
         R"({"@odata.id": "/redfish/v1/Managers/Trovik.Embedded.1/Jobs"})",
         {},
         {},
         0,
         {}},
        {"not JSON", "Jobs", {}, {}, 0, {}},
        {"type in other case",
         both,
         {{kJobA, SimReply::json(200, Job("firmwareupdate"))},
          {kJobB, SimReply::json(200, Job("RAIDConfiguration"))}},
         {},
         0,
         {}},
        {"first delete refused",
         both,
         {{kJobA, SimReply::json(200, Job("FirmwareUpdate"))},
          {kJobB, SimReply::json(200, Job("FirmwareUpdate"))}},
         {{kJobA, SimReply::with_status(500)}, {kJobB, SimReply::json(200, "{}")}},
         RF_JOB_DELETE_FAILED,
         {kJobA, kJobB}},
        {"unreadable and foreign jobs",
         R"({"Members": [{"@odata.id": "//h/JID_X"}, {"@odata.id": ""}, {"Id": 3},
             {"@odata.id": ")" +
             std::string(kJobA) + R"("}, {"@odata.id": ")" + kJobB + R"("}]})",
         {{kJobA, SimReply::with_status(404)}, {kJobB, SimReply::json(200, "FirmwareUpdate")}},
         {},
         0,
         {}},
    };
    // Each case starts afresh so requests and scripts from an earlier case are not counted.
    for (const auto& c : cases) {
        Start("trovik16");
        Sim().script("GET", kJobQueue, {SimReply::json(200, c.queue)});
        for (const auto& [target, reply] : c.jobs) Sim().script("GET", target, {reply});
        for (const auto& [target, reply] : c.deletes) Sim().script("DELETE", target, {reply});
        KPXImplRedfishSystemAction action(connection_);
        // A refused delete does not stop the loop: job B is still deleted, but the result is
        // RF_JOB_DELETE_FAILED.
        EXPECT_EQ(action.clearFirmwareJobs(), c.result) << c.name;
        std::vector<std::string> deleted;
        for (const auto& r : Sim().requests()) {
            if (r.method == "DELETE") deleted.push_back(r.target);
            // The "//h" member is never requested, while the empty and address-less members are
            // skipped silently.
            EXPECT_EQ(r.target.find("//h"), std::string::npos) << c.name;
        }
        EXPECT_EQ(deleted, c.deleted) << c.name;
    }
    // Only the refused delete of job A is logged across all cases.
    EXPECT_EQ(CountLog("Could not delete Job URL: " + std::string(kJobA)), 1u);
}

// An empty host fails with a general failure before any request is made.
TEST_F(SystemAction, WithoutAHostNoJobIsAsked) {
    Start("trovik16");
    connection_.host.clear();
    KPXImplRedfishSystemAction action(connection_);
    EXPECT_EQ(action.clearFirmwareJobs(), RF_GENERAL_FAILURE);
    EXPECT_TRUE(Sim().requests().empty());
    // The profile's one queued job is a firmware update.
    connection_.host = "127.0.0.1";
    EXPECT_EQ(KPXImplRedfishSystemAction(connection_).clearFirmwareJobs(), 0);
    EXPECT_EQ(Requests("DELETE", kJob100), 1u);
}

}  // namespace
