// Following the BMC's job or task: state mapping, the scheduled-job allowance, the BMC's own
// firmware and its reset, the YMB's task monitor, and the waits for the BMC.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <numeric>

#include "KPXImplRedfishSoftwareUpdate.h"
#include "KPXImplUsbnicInterface.h"
#include "KPXRedfishCRUD.h"
#include "RedfishLib_testing.h"
#include "update_services_fixture.h"

namespace {

using namespace redfish_test;
using Update = KPXImplRedfishSoftwareUpdate;

constexpr char kTaskJid5[] = "/redfish/v1/TaskService/Tasks/JID_5";
constexpr char kJobJid5[] = "/redfish/v1/JobService/Jobs/JID_5";

class JobPolling : public UpdateServicesTest {
protected:
    std::unique_ptr<KPXImplRedfishSoftwareUpdate> Object() {
        auto update = UpdateServicesTest::Update(kOemInstall, kInventory);
        EXPECT_EQ(update->queryBMCTypeAndGeneration(), 0);
        return update;
    }
};

std::string JobAnswer(const std::string& jobState, const std::string& jobStatus) {
    return R"({"JobState": ")" + jobState + R"(", "JobStatus": ")" + jobStatus +
           R"(", "Messages": [{"Message": "Job state read.", "MessageId": "JOB7"}]})";
}

// The BMC's own firmware: its task runs, then stops answering while the BMC resets; its job,
// read at the job address, runs and then ends as `finalJobStatus` says.
void ScriptOwnFirmwareReset(SimRedfish& sim, const std::string& finalJobStatus) {
    sim.script("GET", kTaskJid5,
               {SimReply::json(200, TaskAnswer("Running", "OK", "Running", "Trovik Firmware")),
                SimReply::close_without_answer()});
    sim.script("GET", kJobJid5,
               {SimReply::json(200, JobAnswer("Running", "OK")),
                SimReply::json(200, JobAnswer("Completed", finalJobStatus))});
}

TEST_F(JobPolling, TaskAnswersMapToResultsWhateverTheirCase) {
    struct Case {
        std::string taskState, taskStatus, jobState, messageId;
        int expected;
    };
    const std::vector<Case> cases = {
        {"Completed", "OK", "Running", "RED001", 0},
        {"COMPLETED", "ok", "UserIntervention", "SUP_PR39_1", RF_JOB_DONE_REBOOT_PENDING},
        {"completed", "Ok", "userintervention", "RED001", RF_JOB_DONE_AC_CYCLE_PENDING},
        {"completed", "ok", "UserIntervention", "pr39", RF_JOB_DONE_AC_CYCLE_PENDING},
        {"Running", "OK", "Scheduled", "RED001", RF_JOB_SCHEDULED},
        {"running", "OK", "Running", "RED001", RF_JOB_NOT_COMPLETE},
        {"New", "OK", "Failed", "RED001", RF_JOB_NOT_COMPLETE},
        {"Completed", "Critical", "Completed", "RED001", RF_JOB_FAILED},
    };
    for (const auto& c : cases) {
        TaskReading r;
        ASSERT_EQ(Update::parseJobStatus(
                      TaskAnswer(c.taskState, c.taskStatus, c.jobState, "T", c.messageId), r),
                  0);
        EXPECT_EQ(Update::validatejobstatus(r.taskState, r.jobState, r.taskStatus, r.messageId),
                  c.expected)
            << c.taskState << "/" << c.taskStatus << "/" << c.jobState << "/" << c.messageId;
    }
    EXPECT_EQ(LastUpdateJobMessage().getMessage(), "The job says so.");
    EXPECT_EQ(LastUpdateJobMessage().getMessageId(), "RED001");

    // Answers without both states are no answer; a message needs its id to be kept.
    TaskReading r;
    EXPECT_EQ(Update::parseJobStatus(R"({"TaskState": "Completed")", r), RF_JSON_INVALID);
    EXPECT_EQ(Update::parseJobStatus(R"({"TaskState": "Completed", "TaskStatus": "OK",
        "Oem": {"Vesk": {"Message": "Without its id."}}})",
                                     r),
              RF_JSON_INVALID);
    EXPECT_EQ(Update::parseJobStatus(R"({"Oem": {"Vesk": {"JobState": "Completed"}}})", r),
              RF_JSON_INVALID);
    EXPECT_EQ(LastUpdateJobMessage().getMessageId(), "RED001");

    std::string state, status;
    EXPECT_EQ(Update::ParseJobURI(JobAnswer("Completed", "OK"), state, status), 0);
    EXPECT_EQ(state + "/" + status, "completed/ok");
    EXPECT_EQ(LastUpdateJobMessage().getMessageId(), "JOB7");
    EXPECT_EQ(Update::ParseJobURI(R"({"JobState": "Completed"})", state, status), RF_JSON_INVALID);
    EXPECT_EQ(Update::ParseJobURI("[", state, status), RF_JSON_INVALID);
}

TEST_F(JobPolling, AScheduledJobIsWaitedForThreeTimesInAProcess) {
    Start("trovik16");
    struct Case {
        std::string taskState, taskStatus;
        bool freshAllowance;
        int result;
        size_t polls;
    };
    const std::vector<Case> cases = {
        {"Running", "OK", true, RF_JOB_SCHEDULED, 4},
        {"Completed", "OK", true, 0, 4},
        {"Running", "OK", false, RF_JOB_SCHEDULED, 1},  // the allowance is used up
    };
    for (const auto& c : cases) {
        if (c.freshAllowance) ResetUpdateJobStateForTesting();
        Sim().script("GET", kTask,
                     {SimReply::json(200, TaskAnswer(c.taskState, c.taskStatus, "Scheduled"))});
        const size_t before = Requests("GET", kTask);
        EXPECT_EQ(Object()->getJobStatus(kTask), c.result) << c.taskState;
        EXPECT_EQ(Requests("GET", kTask) - before, c.polls) << c.taskState;
    }
    EXPECT_EQ(CountLog("wait for job to start - running"), 6u);
}

TEST_F(JobPolling, TheFirstNamedTaskDecidesTheFirmwareKind) {
    Start("trovik16");
    Sim().script("GET", kTask,
                 {SimReply::json(200, TaskAnswer("Running", "OK", "Running", "update:new")),
                  SimReply::json(200, TaskAnswer("Running", "OK", "Running", "update:new")),
                  SimReply::json(200, TaskAnswer("Running", "OK", "Running", "Trovik Update")),
                  SimReply::json(200, TaskAnswer("Running", "OK", "Running", "Other Name")),
                  SimReply::json(200, TaskAnswer("Completed", "OK", "Completed", "x"))});
    EXPECT_EQ(Object()->getJobStatus(kTask), 0);
    // The BMC's own firmware is polled at half the interval once the name says so.
    EXPECT_EQ(SleepSeconds(), (std::vector<long>{10, 10, 10, 5, 5}));
    EXPECT_EQ(CountLog(" isTrovikFirmware 1"), 1u);
    EXPECT_EQ(CountLog(" taskName = [update:new]"), 2u);
}

TEST_F(JobPolling, AJobThatNeverCompletesEndsAfter180Cycles) {
    Start("trovik16");
    connection_.jobWaitStatus = nullptr;  // the poll makes its own settings
    Sim().script("GET", kTask, {SimReply::json(200, TaskAnswer("Running", "OK", "Running"))});
    auto update = Object();
    EXPECT_EQ(update->getJobStatus(kTask), RF_JOB_NOT_COMPLETE);
    EXPECT_EQ(Requests("GET", kTask), 180u);
    EXPECT_EQ(SleepSeconds(), std::vector<long>(180, 10));
    EXPECT_EQ(update->connection().jobWaitStatus, nullptr);
    // Settings that would divide by zero give no cycles.
    wait_.jobPollInterval = 0;
    connection_.jobWaitStatus = &wait_;
    EXPECT_EQ(Object()->getJobStatus(kTask), RF_JOB_NOT_COMPLETE);
    EXPECT_EQ(Requests("GET", kTask), 180u);
}

TEST_F(JobPolling, AnAnswerWithoutStatesIsNeverSuccess) {
    Start("trovik16");
    struct Case {
        SimReply reply;
        int result;
        size_t requests;
    };
    const std::vector<Case> cases = {
        {SimReply::malformed_json(), RF_GENERAL_FAILURE, 1},
        {SimReply::json(200, ""), RF_GENERAL_FAILURE, 1},
        {SimReply::json(200, R"({"TaskState": "Completed", "TaskStatus": "OK"})"),
         RF_GENERAL_FAILURE, 1},
        {SimReply::with_status(404), RF_JOB_QUERY_FAILED, 11},  // with the GET's own retries
    };
    for (const auto& c : cases) {
        Sim().script("GET", kTask, {c.reply});
        const size_t before = Requests("GET", kTask);
        EXPECT_EQ(Object()->getJobStatus(kTask), c.result);
        EXPECT_EQ(Requests("GET", kTask) - before, c.requests);
    }
}

TEST_F(JobPolling, TheBmcsOwnFirmwareIsFollowedThroughTheBmcsReset) {
    Start("trovik16");
    ScriptOwnFirmwareReset(Sim(), "OK");
    EXPECT_EQ(Object()->getJobStatus(kTaskJid5), 0);
    // No GET retries for the BMC's own firmware: one cycle of three attempts.
    EXPECT_EQ(Requests("GET", kTaskJid5), 1u + 3u);
    // Once by the reset handling, then read as a job by the next cycle: no second handling.
    EXPECT_EQ(Requests("GET", kJobJid5), 2u);
    EXPECT_EQ(CountLog("Retriving the job status after Trovik reset /redfish/v1/JobService/Jobs/"
                       "JID_5"),
              1u);
    EXPECT_EQ(CountLog("getJobStatus [57352] - JobUrlState == running, JobUrlStatus == ok"), 1u);
    EXPECT_EQ(CountLog("trovik IPMI status 0"), 1u);
    EXPECT_EQ(CountLog("EnableUsbNicReboot usbnic enabled"), 1u);
    EXPECT_EQ(Requests("POST", kJVStatus), 1u);
    // Half interval; the attempts' pauses; the BMC answering IPMI; 40 s; the IPMI poll; the
    // link's pause and the pauses of its set-up on the host; half interval.
    EXPECT_EQ(SleepSeconds(), (std::vector<long>{10, 5, 10, 10, 10, 20, 40, 20, 5, 10, 5, 5, 5}));
}

TEST_F(JobPolling, AJobReadAsFailedAfterTheResetEndsThePoll) {
    Start("trovik16");
    ScriptOwnFirmwareReset(Sim(), "Critical");
    EXPECT_EQ(Object()->getJobStatus(kTaskJid5), RF_JOB_FAILED);
    EXPECT_EQ(Requests("GET", kJobJid5), 2u);
    EXPECT_EQ(CountLogStartingWith("Retriving the job status after Trovik reset"), 1u);
    EXPECT_EQ(CountLog("trovik IPMI status 0"), 1u);
    EXPECT_EQ(Requests("POST", kJVStatus), 1u);
}

TEST_F(JobPolling, TheYmbTaskMonitorStates) {
    Start("ymb");
    struct Case {
        std::vector<std::string> states;  // task state, task status, ...
        int acceptStarting;
        int result;
    };
    const std::vector<Case> cases = {
        {{"Starting", "OK"}, 1, 0},
        {{"Starting", "OK"}, 0, RF_JOB_FAILED},
        {{"Pending", "OK"}, 1, RF_JOB_FAILED},
        {{"Stopping", "OK"}, 1, RF_JOB_FAILED},
        {{"Running", "OK", "Completed", "OK"}, 1, 0},
        {{"Running", "Warning"}, 1, RF_JOB_FAILED},
        {{"Completed", "Warning"}, 1, RF_JOB_FAILED},
    };
    for (const auto& c : cases) {
        std::vector<SimReply> replies;
        for (size_t i = 0; i + 1 < c.states.size(); i += 2) {
            replies.push_back(SimReply::json(200, R"({"TaskState": ")" + c.states[i] +
                                                      R"(", "TaskStatus": ")" + c.states[i + 1] +
                                                      R"("})"));
        }
        Sim().script("GET", kTaskMonitor, replies);
        wait_.acceptTaskStarting = c.acceptStarting;
        const size_t before = Requests("GET", kTaskMonitor);
        EXPECT_EQ(Object()->getTaskMonitorStatusYMB(kTaskMonitor), c.result) << c.states[0];
        EXPECT_EQ(Requests("GET", kTaskMonitor) - before, replies.size()) << c.states[0];
    }
}

// How a standard task monitor tells that the operation failed: an HTTP error, or a task in a
// failed state whose optional status it leaves out.
TEST_F(JobPolling, AYmbTaskMonitorReportingAFailureFailsTheInstall) {
    Start("ymb");
    struct Case {
        SimReply reply;
        size_t gets;
    };
    const std::vector<Case> cases = {
        {SimReply::json(400, R"({"error": {"code": "Base.1.8.GeneralError"}})"), 1},
        {SimReply::with_status(500), 11},  // after the GET's own retries
        {SimReply::json(200, R"({"TaskState": "Exception"})"), 1},
        {SimReply::json(202, R"({"TaskState": "Killed", "Messages": []})"), 1},
        {SimReply::json(200, R"({"TaskState": "Cancelled"})"), 1},
        {SimReply::json(200, R"({"TaskState": "Interrupted"})"), 1},
        {SimReply::json(200, R"({"TaskState": "Aborted"})"), 1},
    };
    for (const auto& c : cases) {
        Sim().script("GET", kTaskMonitor, {c.reply});
        const size_t before = Requests("GET", kTaskMonitor);
        EXPECT_EQ(Object()->getTaskMonitorStatusYMB(kTaskMonitor), RF_JOB_FAILED)
            << c.reply.status << " " << c.reply.body.value_or("");
        EXPECT_EQ(Requests("GET", kTaskMonitor) - before, c.gets);
    }
    EXPECT_EQ(Requests("GET", kBmcResource), 0u);  // never taken for a restart
    EXPECT_EQ(CountLogStartingWith("WaitForYMBReset"), 0u);
}

// An answered task read is never taken for a restart: a task still under way (its state alone
// says so when it leaves the optional status out) or an answer that holds no task is polled
// again, up to the job's time. Only a 204, the monitor gone once the task ended, keeps the
// restart's road: the BMC's readiness decides.
TEST_F(JobPolling, AnAnsweredTaskIsJudgedByWhatItHolds) {
    Start("ymb");
    wait_.jobMaxWait = 50;  // five cycles
    const auto task = [](const char* state) {
        return SimReply::json(200, std::string(R"({"TaskState": ")") + state + R"("})");
    };
    struct Case {
        std::vector<SimReply> replies;
        int result;
        size_t gets;
        bool readiness = false;  // the restart's road: the BMC's readiness asked
    };
    const std::vector<Case> cases = {
        {{task("Running")}, RF_JOB_NOT_COMPLETE, 5},
        {{task("Pending")}, RF_JOB_NOT_COMPLETE, 5},
        {{task("Starting")}, RF_JOB_NOT_COMPLETE, 5},
        {{task("Suspended")}, RF_JOB_NOT_COMPLETE, 5},
        {{SimReply::json(202, "")}, RF_JOB_NOT_COMPLETE, 5},
        {{SimReply::json(200, "<html>busy</html>")}, RF_JOB_NOT_COMPLETE, 5},
        {{SimReply::json(200, R"({"Messages": []})")}, RF_JOB_NOT_COMPLETE, 5},
        {{task("Completed")}, 0, 1},
        {{SimReply::json(202, ""), task("New"), task("Completed")}, 0, 3},
        {{SimReply::json(202, ""), task("Running"), task("Exception")}, RF_JOB_FAILED, 3},
        {{task("Running"), SimReply::json(204, "")}, 0, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.replies.front().status) + " " +
                     c.replies.front().body.value_or("") + " ... " +
                     c.replies.back().body.value_or(""));
        Sim().script("GET", kTaskMonitor, c.replies);
        const size_t before = Requests("GET", kTaskMonitor);
        const size_t readiness = Requests("GET", kBmcResource);
        const size_t restarts = CountLogStartingWith("WaitForYMBReset");
        EXPECT_EQ(Object()->getTaskMonitorStatusYMB(kTaskMonitor), c.result);
        EXPECT_EQ(Requests("GET", kTaskMonitor) - before, c.gets);
        EXPECT_EQ(Requests("GET", kBmcResource) - readiness, c.readiness ? 1u : 0u);
        EXPECT_EQ(CountLogStartingWith("WaitForYMBReset") - restarts, c.readiness ? 1u : 0u);
    }
}

// The restart wait runs on the job's own time: its waits start while that time lasts (one at
// least), the last one at most one readiness wait past it; over Redfish each poll of the wait is
// one GET, without the inventory's busy retries or the GET's own cycles.
TEST_F(JobPolling, ALostYmbTaskOnABmcThatNeverComesBackEndsWithinTheJobsTime) {
    Start("ymb");
    Sim().set_token("");
    Sim().script("GET", kTaskMonitor, {SimReply::close_without_answer()});
    bmc_.script(kNicStatus, {SimBmc::Reply::code(0xC0)});          // never answers over IPMI
    Sim().script("GET", kInventory, {SimReply::with_status(503)});  // nor over Redfish
    KPXImplRedfishBasicAuthMethod basic("root", "pw");
    const RedfishAuthInfo bearer = connection_.auth;
    // The first cycle: the poll's pause, then the task GET's three attempts and their pauses.
    constexpr long kFirstCycle = 10 + 3 * 10;
    constexpr long kReadinessWait = 18 * 20;
    struct Case {
        bool redfish;  // a remote BMC with basic credentials: no IPMI
        int jobMaxWait;
        long restartWaits;
    };
    const std::vector<Case> cases = {
        {false, 1800, 5}, {false, 420, 2}, {false, 400, 1}, {false, 10, 1},
        {true, 1800, 5},  {true, 10, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.jobMaxWait) + (c.redfish ? " over Redfish" : " over IPMI"));
        connection_.auth = c.redfish ? RedfishAuthInfo{REDFISH_AUTH_BASIC, &basic} : bearer;
        wait_.jobMaxWait = c.jobMaxWait;
        const size_t sleeps = platform_.sleeps().size();
        const size_t probes = Requests("GET", kInventory);
        EXPECT_EQ(Object()->getTaskMonitorStatusYMB(kTaskMonitor), RF_BMC_NOT_BACK_AFTER_RESET);
        const auto pauses = SleepsSince(sleeps);
        EXPECT_EQ(std::count(pauses.begin(), pauses.end(), 20L), c.restartWaits * 18);
        const long total = std::accumulate(pauses.begin(), pauses.end(), 0L);
        EXPECT_LE(total, std::max<long>(c.jobMaxWait, kFirstCycle) + kReadinessWait + 10);
        EXPECT_EQ(Requests("GET", kInventory) - probes,
                  c.redfish ? static_cast<size_t>(c.restartWaits) * 18 : 0u);
    }
    EXPECT_EQ(CountLog("The BMC did not come back within the job's time: 57358"), cases.size());
    EXPECT_EQ(Requests("GET", kBmcResource), 0u);
}

TEST_F(JobPolling, ALostYmbTaskEndsWithTheBmcsReadiness) {
    Start("ymb");
    Sim().script("GET", kTaskMonitor, {SimReply::close_without_answer()});
    EXPECT_EQ(Object()->getTaskMonitorStatusYMB(kTaskMonitor), 0);
    EXPECT_EQ(CountLog("WaitForYMBReset Ret == 0"), 1u);
    EXPECT_EQ(CountLog("EnableUsbNic after Reboot Ret == 0"), 1u);
    EXPECT_EQ(CountLog("The task could not be read while the BMC restarted; its outcome is "
                       "unknown and the result is the BMC's readiness"),
              1u);
    EXPECT_EQ(Requests("GET", kBmcResource), 1u);
    // A BMC that does not become ready gives the readiness failure.
    Sim().script("GET", kBmcResource, {SimReply::json(200, R"({"Oem": {"Vesk": {}}})")});
    wait_.maxReadyWaitSeconds = 30;
    EXPECT_EQ(Object()->getTaskMonitorStatusYMB(kTaskMonitor), RF_GENERAL_FAILURE);
}

TEST_F(JobPolling, TheShortTaskPoll) {
    Start("ymb");
    Sim().script("GET", kTaskMonitor,
                 {SimReply::json(200, R"({"TaskState": "Running", "TaskStatus": "OK"})")});
    EXPECT_EQ(Object()->pollTaskMonitorYMB(kTaskMonitor), RF_JOB_NOT_COMPLETE);
    EXPECT_EQ(SleepSeconds(), std::vector<long>(5, 3));
    Sim().script("GET", kTaskMonitor, {SimReply::malformed_json()});
    EXPECT_EQ(Object()->pollTaskMonitorYMB(kTaskMonitor), RF_JOB_QUERY_FAILED);
}

TEST_F(JobPolling, ABmcThatDoesNotComeBackAfter18Polls) {
    Start("trovik16");
    // Over IPMI: the BMC answers the NIC status with "busy" only.
    bmc_.script(kNicStatus, {SimBmc::Reply::code(0xC0)});
    EXPECT_EQ(Object()->waitForBMCReady(true), RF_BMC_NOT_BACK_AFTER_RESET);
    auto sleeps = SleepSeconds();  // with the IPMI library's own short pauses
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 20L), 18);
    // Over Redfish: the inventory is never answered.
    Sim().script("GET", kInventory, {SimReply::close_without_answer()});
    EXPECT_EQ(Object()->waitForBMCReady(false), RF_BMC_NOT_BACK_AFTER_RESET);
    sleeps = SleepSeconds();
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 20L), 36);
    EXPECT_EQ(Requests("GET", kInventory), 18u * 3u);
    // Answered at once.
    bmc_.clear_scripts();
    EXPECT_EQ(Object()->waitForBMCReady(true, -1), 0);
}

// A TERM while the install's job is polled, in the poll's pause or while a read of the job is in
// flight: the poll ends at once (the read within about a second, not at its time-outs) with a
// failure, no pause is waited out and no request follows, and the USB link switched on for the
// install is switched back when its object goes.
TEST_F(JobPolling, ATermEndsTheJobPollAtOnceAndTheLinkIsSwitchedBack) {
    using Clock = std::chrono::steady_clock;
    for (const bool in_flight : {false, true}) {
        SCOPED_TRACE(in_flight ? "while the job is read" : "in the poll's pause");
        kp::clear_stop_for_tests();
        Start("trovik16");
        platform_.on_sleep([](std::chrono::milliseconds) {});
        auto link = std::make_unique<KPXImplUsbnicInterface>(&Channel());
        std::string address;
        uint32_t port = 0;
        ASSERT_EQ(link->enableInterface(&address, &port), 0);
        ASSERT_TRUE(bmc_.state().usb.nic_on);

        size_t requests_at_stop = 0;
        size_t pauses_at_stop = 0;
        Clock::time_point stopped_at;
        auto stop = [&] {
            requests_at_stop = Sim().requests().size();
            pauses_at_stop = platform_.sleeps().size();
            stopped_at = Clock::now();
            kp::request_stop(SIGTERM);
        };
        const SimReply running = SimReply::json(200, TaskAnswer("Running", "OK", "Running"));
        int pauses = 0;
        if (in_flight) {
            Sim().script("GET", kJob100, {running, SimReply::never_answer().calling(stop)});
        } else {
            Sim().script("GET", kJob100, {running});
            platform_.on_sleep([&](std::chrono::milliseconds) {
                if (++pauses == 2) stop();
            });
        }
        const int result = Update(kOemInstall, kInventory)->InstallPackage(Image().c_str());
        const auto after_stop = Clock::now() - stopped_at;
        platform_.on_sleep([](std::chrono::milliseconds) {});

        EXPECT_EQ(result, in_flight ? RF_JOB_QUERY_FAILED : RF_JOB_NOT_COMPLETE);
        EXPECT_EQ(Requests("GET", kJob100), 2u - (in_flight ? 0u : 1u));
        EXPECT_EQ(Sim().requests().size(), requests_at_stop);
        EXPECT_EQ(platform_.sleeps().size(), pauses_at_stop);
        EXPECT_LT(after_stop, std::chrono::seconds(5));
        EXPECT_EQ(CountLog(in_flight ? "The GET's retries given up: the run is stopping"
                                     : "The job poll given up: the run is stopping"),
                  1u);

        link.reset();
        EXPECT_FALSE(bmc_.state().usb.nic_on);
        EXPECT_FALSE(net_.link("trovik").has_value());
        EXPECT_EQ(CountLog("Disbled USBNIC successfully"), 1u);
        ResetDebugLogForTesting();
    }
}

TEST_F(JobPolling, TheLinkAfterAResetMayBringANewHost) {
    Start("trovik16");
    struct Case {
        std::string linkAddress;
        std::string host;
    };
    for (const Case& c : {Case{"127.0.0.1", "127.0.0.1"}, Case{"bmc.example", "127.0.0.2"}}) {
        bmc_.update([&](SimBmc::State& s) { s.usb.address_text = c.linkAddress; });
        connection_.host = "127.0.0.2";
        auto update = Object();
        EXPECT_EQ(update->EnableUsbNicReboot(), 0);
        EXPECT_EQ(update->connection().host, c.host) << c.linkAddress;
    }
    EXPECT_EQ(CountLog("EnableUsbNicReboot usbnic disabled"), 2u);
    EXPECT_EQ(CountLog("EnableUsbNicReboot usbnic enabled"), 1u);
}

}  // namespace
