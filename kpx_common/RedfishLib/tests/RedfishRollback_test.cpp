// Lockdown and generation over IPMI, and the firmware rollback with its answers and task polls.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <memory>

#include "KPXImplRedfishSoftwareUpdate.h"
#include "RedfishJson.h"
#include "update_services_fixture.h"

namespace {

using namespace redfish_test;

// On a 17G Trovik the rollback is posted here; other BMCs post to the multipart upload address.
constexpr char kRollbackTarget[] = "/redfish/v1/UpdateService/rollback";
// The IPMI request the lockdown query sends, used to script failing replies to it.
const Bytes kLockdown = {0x30, 0xD0, 0x01, 0x29};

class Rollback : public UpdateServicesTest {
protected:
    // The BMC type and generation are queried first because they decide where the rollback is
    // posted and how its task is polled.
    std::unique_ptr<KPXImplRedfishSoftwareUpdate> Object(const std::string& rollback) {
        auto update = Update(kMultipart, kMultipart, rollback);
        EXPECT_EQ(update->queryBMCTypeAndGeneration(), 0);
        return update;
    }

    // Runs the rollback; the message handed out, if any.
    std::unique_ptr<IKPXRedfishUpdateJobMessage> Run(KPXImplRedfishSoftwareUpdate& update,
                                                     int expected) {
        // The raw pointer may stay null when no message is handed out; the unique_ptr takes
        // ownership either way.
        IKPXRedfishUpdateJobMessage* raw = nullptr;
        EXPECT_EQ(update.PopulateRollback(Image("old image").c_str(), &raw), expected);
        return std::unique_ptr<IKPXRedfishUpdateJobMessage>(raw);
    }
};

std::string Text(const cJSON* root, std::initializer_list<const char*> names) {
    const cJSON* item = redfish_json::Member(root, names);
    return item != nullptr && cJSON_IsString(item) ? item->valuestring : "<none>";
}

TEST_F(Rollback, LockdownAndGenerationAskOnlyTheHostsOwnBmc) {
    Start("trovik16");
    auto update = Update(kMultipart, kMultipart);
    // The request count is taken after construction so only the calls below are measured.
    const size_t sent = bmc_.requests().size();
    uint8_t locked = 7;
    EXPECT_EQ(update->getSystemGeneration(false), RF_GENERAL_FAILURE);
    EXPECT_EQ(update->getLockDownStatus(false, locked), RF_GENERAL_FAILURE);
    // With false as the argument both queries fail and send nothing over IPMI, leaving the output
    // untouched at 7.
    EXPECT_EQ(locked, 7);
    EXPECT_EQ(bmc_.requests().size(), sent);

    EXPECT_EQ(update->getSystemGeneration(true), 5);
    EXPECT_EQ(CountLog("System Generation: 0x5"), 1u);
    EXPECT_EQ(update->getLockDownStatus(true, locked), 0);
    EXPECT_EQ(locked, 0);
    bmc_.update([](SimBmc::State& s) { s.locked = true; });
    EXPECT_EQ(update->getLockDownStatus(true, locked), 0);
    EXPECT_EQ(locked, 1);
    // Both a refused reply and a send failure yield RF_USB_LINK_IPMI_FAILED, and the output is
    // reset to 0 rather than left at 7.
    for (auto failure : {SimBmc::Reply::code(0xC1), SimBmc::Reply::send_fails()}) {
        bmc_.script(kLockdown, {failure});
        locked = 7;
        EXPECT_EQ(update->getLockDownStatus(true, locked), RF_USB_LINK_IPMI_FAILED);
        EXPECT_EQ(locked, 0);
    }
}

TEST_F(Rollback, TheRollbackGoesToItsAddressOnlyOnA17GTrovik) {
    struct Case {
        std::string profile;
        std::string target;
    };
    const std::vector<Case> cases = {
        {"trovik17", kRollbackTarget}, {"trovik16", kMultipart}, {"ymb", kMultipart}};
    for (const auto& c : cases) {
        Start(c.profile);
        Sim().script("POST", c.target, {SimReply::json(200, R"({"response": "Success"})")});
        // The rollback address is passed to every profile, yet only trovik17 uses it.
        auto update = Object(kRollbackTarget);
        auto message = Run(*update, 0);
        ASSERT_NE(message, nullptr) << c.profile;
        EXPECT_EQ(message->getMessage(), "Success");
        EXPECT_EQ(message->getMessageId(), "");
        // Exactly one request is sent, with no readiness check or task poll, because the 200
        // answer decides the outcome.
        ASSERT_EQ(RequestLines(), std::vector<std::string>{"POST " + c.target}) << c.profile;
        SimRequest upload = RequestsTo("POST", c.target).at(0);
        // The image part comes first as "UpdateFile", then the JSON parameters asking for an
        // immediate rollback.
        ASSERT_EQ(upload.parts.size(), 2u);
        EXPECT_EQ(upload.parts[0].name, "UpdateFile");
        EXPECT_EQ(upload.parts[0].data, "old image");
        EXPECT_EQ(upload.parts[1].name, "UpdateParameters");
        redfish_json::Document parameters = redfish_json::Parse(upload.parts[1].data);
        EXPECT_EQ(Text(parameters.get(), {"@Redfish.OperationApplyTime"}), "Immediate");
        EXPECT_EQ(Text(parameters.get(), {"Oem", "Vesk", "OperationType"}), "Rollback");
        EXPECT_EQ(upload.header("Authorization"), "bearer test-token");
    }
}

// A 200 answer is judged by its "response" text: only the exact word "Success" gives 0, and any
// other text, including lowercase "success", fails but is still handed out as the message.
TEST_F(Rollback, AnImmediateAnswerDecidesAtOnce) {
    Start("trovik16");
    struct Case {
        SimReply reply;
        int result;
        std::string message;  // "<none>": no message handed out
    };
    const std::vector<Case> cases = {
        {SimReply::json(200, R"({"response": "Success"})"), 0, "Success"},
        {SimReply::json(200, R"({"response": "Failed: image rejected"})"), RF_GENERAL_FAILURE,
         "Failed: image rejected"},
        {SimReply::json(200, R"({"response": "success"})"), RF_GENERAL_FAILURE, "success"},
        {SimReply::json(200, "done"), 0, "<none>"},  // unknown outcome
        {SimReply::json(202, "{}"), 0, "<none>"},    // accepted, no task named
        // Accepted at a task the client will not follow: it cannot tell, so no success.
        {SimReply::json(202, "{}").with_header("Location", "https://h/x"), RF_GENERAL_FAILURE,
         "<none>"},
        // Header names are case-insensitive; another header is no Location.
        {SimReply::json(202, "{}").with_header("LOCATION", "https://h/x"), RF_GENERAL_FAILURE,
         "<none>"},
        {SimReply::json(202, "{}").with_header("content-LOCATION", "https://h/x"), 0, "<none>"},
        {SimReply::json(204, ""), 0, "<none>"},
        {SimReply::with_status(500), 0xE000 | 500, "<none>"},
    };
    for (const auto& c : cases) {
        Sim().script("POST", kMultipart, {c.reply});
        // An empty rollback address is passed, so the object has no task of its own to follow
        // after a 202 with a Location.
        auto message = Run(*Object(""), c.result);
        EXPECT_EQ(message ? message->getMessage() : "<none>", c.message) << c.reply.status;
    }
    // Only the non-JSON 200 answer logs this line.
    EXPECT_EQ(CountLog("The rollback answer is not JSON: its outcome is unknown and counts as "
                       "success"),
              1u);
    // Two answers log this: the bare 202, and the 202 whose only header is Content-Location, since
    // that name is not Location.
    EXPECT_EQ(CountLog("The rollback was accepted without a task address: its outcome is unknown "
                       "and counts as success"),
              2u);
    // No case sleeps, because none of these answers leads to a task poll.
    EXPECT_TRUE(SleepSeconds().empty());
}

TEST_F(Rollback, AnAcceptedRollbackIsFollowedAtItsTask) {
    struct Case {
        std::string profile;
        std::string polled;
    };
    // trovik17 polls the task itself while ymb polls the task monitor; both profiles answer the
    // POST with 202 and a monitor address.
    for (const Case& c : {Case{"trovik17", kTask}, Case{"ymb", kTaskMonitor}}) {
        Start(c.profile);
        const size_t sleeps = platform_.sleeps().size();
        auto message = Run(*Object(kMultipart), 0);  // the profile answers 202 with a monitor
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(message->getMessage(), "completed");
        EXPECT_EQ(message->getMessageId(), "Rollback Update successful");
        EXPECT_EQ(RequestLines(),
                  (std::vector<std::string>{"POST " + std::string(kMultipart), "GET " + c.polled}))
            << c.profile;
        // One 10-second sleep comes before the single poll that finds the task completed.
        EXPECT_EQ(SleepsSince(sleeps), std::vector<long>{10});
    }
    // Counted over both profiles, the task address is logged only once.
    EXPECT_EQ(CountLog("locationURI == /redfish/v1/TaskService/Tasks/1"), 1u);
}

// YMB polls give up after 3 tries and 17G polls after 30; a 17G task counts only when it is
// Completed with status OK in a 200 answer.
TEST_F(Rollback, TaskPollsEndByTheTasksState) {
    Start("ymb");
    auto update = Object("");
    // A task that stays Running exhausts the polls: YMB reports a general failure and 17G reports
    // RF_JOB_NOT_COMPLETE.
    const auto running = SimReply::json(200, R"({"TaskState": "Running", "TaskStatus": "OK"})");
    struct Case {
        SimReply reply;
        bool trovik17G;
        int result;
        size_t polls;
    };
    // A non-JSON body ends a YMB poll at once with success but keeps a 17G poll going until its
    // limit.
    const std::vector<Case> cases = {
        {running, false, RF_GENERAL_FAILURE, 3},
        {SimReply::json(200, "busy"), false, 0, 1},  // unknown outcome
        {SimReply::with_status(404), false, 0xE000 | 404, 3},
        {running, true, RF_JOB_NOT_COMPLETE, 30},
        {SimReply::json(200, "busy"), true, RF_JOB_NOT_COMPLETE, 30},
        {SimReply::json(200, R"({"TaskState": "Completed", "TaskStatus": "Warning"})"), true,
         RF_GENERAL_FAILURE, 1},
        {SimReply::json(202, R"({"TaskState": "Completed", "TaskStatus": "OK"})"), true,
         RF_GENERAL_FAILURE, 1},
        {SimReply::with_status(404), true, 0xE000 | 404, 1},
    };
    for (const auto& c : cases) {
        Sim().script("GET", kTask, {c.reply});
        const size_t before = Requests("GET", kTask);
        EXPECT_EQ(c.trovik17G ? update->getRollbackTaskStatus17G(kTask)
                              : update->getRollbackTaskStatusYMB(kTask),
                  c.result)
            << c.reply.status << (c.trovik17G ? " 17G" : " YMB");
        // A 404 is retried by the GET itself, 1 try plus 10 retries, so each poll costs 11
        // requests; for example, 3 YMB polls make 33 GETs.
        const size_t gets = c.reply.status == 404 ? 11 : 1;  // the GET's own retries
        EXPECT_EQ(Requests("GET", kTask) - before, c.polls * gets);
    }
    // The last case leaves its failure recorded as the job message, with the id saying failed and
    // the text "completed".
    EXPECT_EQ(LastUpdateJobMessage().getMessageId(), "Rollback Update Failed");
    EXPECT_EQ(LastUpdateJobMessage().getMessage(), "completed");
}

}  // namespace
