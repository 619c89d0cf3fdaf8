// Following the BMC's job or task after an install request, and the wait for the BMC after it
// has reset itself.
#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <new>

#include "KPXImplRedfishSoftwareUpdate.h"
#include "KPXImplUsbnicInterface.h"
#include "KPXUsbnicIPMIHelper.h"
#include "RedfishJson.h"
#include "RedfishLib_testing.h"
#include "RedfishUpdateCommon.h"
#include "platform.h"

namespace {

constexpr const char kJobsPrefix[] = "/redfish/v1/JobService/Jobs/";
constexpr int kScheduledAllowance = 3;
constexpr int kResetPauseSeconds = 40;
constexpr int kBmcPolls = 18;
constexpr int kBmcPollPauseSeconds = 20;
// One whole wait for the BMC after its reset, as its pauses add up.
constexpr int kBmcWaitSeconds = kBmcPolls * kBmcPollPauseSeconds;
constexpr int kShortPolls = 5;
constexpr int kShortPollPauseSeconds = 3;
constexpr int kLinkOffPauseSeconds = 5;

using redfish_json::Lower;

int& scheduledAllowance() {
    static int allowance = 0;
    return allowance;
}

// The defaults a poll uses when the caller gave no settings.
JobWaitStatusInfo defaultJobWait() {
    JobWaitStatusInfo info;
    info.trovikReadyCheck = false;
    info.maxReadyWaitSeconds = 300;
    info.readyPollIntervalSeconds = 30;
    info.jobMaxWait = 1800;
    info.jobPollInterval = 10;
    info.acceptTaskStarting = 1;
    info.ymbReadyCheck = true;
    return info;
}

// A poll interval of 0 or less would divide by zero; such settings give no cycles.
int cyclesOf(const JobWaitStatusInfo& settings) {
    return settings.jobPollInterval > 0 ? settings.jobMaxWait / settings.jobPollInterval : 0;
}

// Standard task states of a task still under way; every other state but "completed" is an end
// without success (exception, killed, cancelled, interrupted, ...).
bool isUnfinishedTaskState(const std::string& lowerCaseState) {
    static const char* const kUnfinished[] = {"new",       "starting", "running", "pending",
                                              "suspended", "stopping", "service", "cancelling"};
    return std::any_of(std::begin(kUnfinished), std::end(kUnfinished),
                       [&](const char* state) { return lowerCaseState == state; });
}

// A job read at its job address after the BMC's reset.
int jobAddressStatus(const std::string& jobState, const std::string& jobStatus) {
    if (jobState == "completed") return jobStatus == "ok" ? RF_SUCCESS : RF_JOB_FAILED;
    if (jobState == "exception") return RF_JOB_FAILED;
    return RF_JOB_NOT_COMPLETE;
}

}  // namespace

KPXRedfishUpdateJobMessage& LastUpdateJobMessage() {
    static auto* message = new KPXRedfishUpdateJobMessage;
    return *message;
}

void ForgetLastJobMessage() { LastUpdateJobMessage().set("", ""); }

void ResetUpdateJobStateForTesting() {
    ForgetLastJobMessage();
    scheduledAllowance() = 0;
}

// Puts default wait settings in place for one poll when the object has none, and takes them
// away again when the poll ends.
class KPXImplRedfishSoftwareUpdate::JobWaitScope {
public:
    explicit JobWaitScope(RedfishConnectionInfo& connection) : m_connection(connection) {
        if (m_connection.jobWaitStatus == nullptr) {
            m_default.reset(new (std::nothrow) JobWaitStatusInfo(defaultJobWait()));
            m_connection.jobWaitStatus = m_default.get();
        }
    }
    ~JobWaitScope() {
        if (m_default) m_connection.jobWaitStatus = nullptr;
    }
    JobWaitScope(const JobWaitScope&) = delete;
    JobWaitScope& operator=(const JobWaitScope&) = delete;

    // The settings in force; the defaults when even those could not be made.
    JobWaitStatusInfo settings() const {
        return m_connection.jobWaitStatus != nullptr ? *m_connection.jobWaitStatus
                                                     : defaultJobWait();
    }

private:
    RedfishConnectionInfo& m_connection;
    std::unique_ptr<JobWaitStatusInfo> m_default;
};

// ---- answers --------------------------------------------------------------------------------

int KPXImplRedfishSoftwareUpdate::parseJobStatus(const std::string& json, TaskReading& reading) {
    reading = TaskReading{};
    redfish_json::Document root = redfish_json::Parse(json);
    if (!root) return RF_JSON_INVALID;
    KPX_DEBUG_LOG("KPXImplRedfishSoftwareUpdate::parseJobStatus - Response: %s",
                  redfish_json::Printed(root.get()).c_str());
    reading.taskState = Lower(GetJsonItemAsString(root.get(), "TaskState"));
    reading.taskStatus = Lower(GetJsonItemAsString(root.get(), "TaskStatus"));
    reading.taskName = GetJsonItemAsString(root.get(), "Name");
    const cJSON* vesk = redfish_json::Member(root.get(), {"Oem", "Vesk"});
    reading.jobState = Lower(GetJsonItemAsString(vesk, "JobState"));
    const std::string message = GetJsonItemAsString(vesk, "Message");
    reading.messageId = GetJsonItemAsString(vesk, "MessageId");
    if (!message.empty() && !reading.messageId.empty()) {
        LastUpdateJobMessage().set(message, reading.messageId);
    }
    return !reading.taskState.empty() && !reading.jobState.empty() ? RF_SUCCESS : RF_JSON_INVALID;
}

int KPXImplRedfishSoftwareUpdate::ParseJobURI(const std::string& json, std::string& jobState,
                                              std::string& jobStatus) {
    redfish_json::Document root = redfish_json::Parse(json);
    if (!root) return RF_JSON_INVALID;
    KPX_DEBUG_LOG("KPXImplRedfishSoftwareUpdate::ParseJobURI - Response: %s",
                  redfish_json::Printed(root.get()).c_str());
    jobState = Lower(GetJsonItemAsString(root.get(), "JobState"));
    jobStatus = Lower(GetJsonItemAsString(root.get(), "JobStatus"));
    if (const cJSON* messages = cJSON_GetObjectItem(root.get(), "Messages")) {
        const cJSON* first = cJSON_GetArrayItem(messages, 0);
        const std::string message = GetJsonItemAsString(first, "Message");
        const std::string messageId = GetJsonItemAsString(first, "MessageId");
        if (!message.empty() && !messageId.empty()) LastUpdateJobMessage().set(message, messageId);
    }
    return !jobState.empty() && !jobStatus.empty() ? RF_SUCCESS : RF_JSON_INVALID;
}

int KPXImplRedfishSoftwareUpdate::validatejobstatus(const std::string& taskState,
                                                    const std::string& jobState,
                                                    const std::string& taskStatus,
                                                    const std::string& messageId) {
    int result = RF_SUCCESS;
    if (taskState != "completed") {
        if (jobState == "scheduled") {
            result = RF_JOB_SCHEDULED;
            KPX_DEBUG_LOG(
                "KPXImplRedfishSoftwareUpdate::validatejobstatus - job scheduled(57357) "
                "- jobstatus == %d ",
                result);
        } else {
            result = RF_JOB_NOT_COMPLETE;
            KPX_DEBUG_LOG(
                "KPXImplRedfishSoftwareUpdate::validatejobstatus - job not "
                "complete(57352) - jobstatus == %d",
                result);
        }
    } else if (taskStatus != "ok") {
        result = RF_JOB_FAILED;
        KPX_DEBUG_LOG(
            "KPXImplRedfishSoftwareUpdate::validatejobstatus - job failed(57353) - "
            "jobstatus == %d",
            result);
    } else if (jobState != "userintervention") {
        KPX_DEBUG_LOG(
            "KPXImplRedfishSoftwareUpdate::validatejobstatus - job success(0) - "
            "jobstatus == %d",
            result);
    } else if (messageId.find("PR39") != std::string::npos) {
        result = RF_JOB_DONE_REBOOT_PENDING;
        KPX_DEBUG_LOG(
            "KPXImplRedfishSoftwareUpdate::validatejobstatus - job completed. server "
            "reboot pending - jobstatus == %d ",
            result);
    } else {
        result = RF_JOB_DONE_AC_CYCLE_PENDING;
        KPX_DEBUG_LOG(
            "KPXImplRedfishSoftwareUpdate::validatejobstatus - job completed. virtual "
            "AC pending - jobstatus == %d ",
            result);
    }
    return result;
}

int KPXImplRedfishSoftwareUpdate::parseJobStatusYMB(const std::string& json, std::string& taskState,
                                                    std::string& taskStatus) {
    redfish_json::Document root = redfish_json::Parse(json);
    if (!root) {
        taskState.clear();
        taskStatus.clear();
        KPX_DEBUG_LOG("Json response not received");
        return RF_JSON_INVALID;
    }
    KPX_DEBUG_LOG("KPXImplRedfishSoftwareUpdate::parseJobStatusYMB - Response: %s",
                  redfish_json::Printed(root.get()).c_str());
    taskState = GetJsonItemAsString(root.get(), "TaskState");
    taskStatus = GetJsonItemAsString(root.get(), "TaskStatus");
    KPX_DEBUG_LOG("taskState = %s, taskStatus = %s", taskState.c_str(), taskStatus.c_str());
    taskState = Lower(taskState);
    taskStatus = Lower(taskStatus);
    if (taskState.empty() || taskStatus.empty()) return RF_GENERAL_FAILURE;
    KPX_DEBUG_LOG("Got the job status and state");
    return RF_SUCCESS;
}

int KPXImplRedfishSoftwareUpdate::checkTaskState(const std::string& taskState,
                                                 const std::string& taskStatus) const {
    const JobWaitStatusInfo* settings = m_connection.jobWaitStatus;
    const int acceptStarting =
        settings != nullptr ? settings->acceptTaskStarting : defaultJobWait().acceptTaskStarting;
    if (acceptStarting == 1 && taskState.size() == 8) {
        return taskState == "starting" ? RF_SUCCESS : RF_JOB_FAILED;
    }
    if (taskState == "completed") return taskStatus == "ok" ? RF_SUCCESS : RF_JOB_FAILED;
    if (taskState == "running") return taskStatus == "ok" ? RF_JOB_NOT_COMPLETE : RF_JOB_FAILED;
    return RF_JOB_FAILED;
}

int KPXImplRedfishSoftwareUpdate::checkTaskCompletion(std::string taskState,
                                                      std::string taskStatus) {
    taskState = Lower(std::move(taskState));
    taskStatus = Lower(std::move(taskStatus));
    if (taskState == "completed") return taskStatus == "ok" ? RF_SUCCESS : RF_JOB_FAILED;
    if (taskState == "exception") return RF_JOB_FAILED;
    return RF_JOB_NOT_COMPLETE;
}

// ---- the job poll ---------------------------------------------------------------------------

struct KPXImplRedfishSoftwareUpdate::JobPoll {
    enum class Firmware { Undecided, BmcOwn, Other };
    std::string pollAddress;
    std::string jobAddress;
    bool retry = true;
    bool atJobAddress = false;
    Firmware firmware = Firmware::Undecided;
    int interval = 0;
    int cyclesLeft = 0;
};

int KPXImplRedfishSoftwareUpdate::getJobStatus(const std::string& taskAddress) {
    JobWaitScope scope(m_connection);
    const JobWaitStatusInfo settings = scope.settings();
    JobPoll poll;
    poll.interval = settings.jobPollInterval;
    poll.cyclesLeft = cyclesOf(settings);
    const int half = poll.interval / 2;
    const size_t slash = taskAddress.rfind('/');
    poll.jobAddress =
        kJobsPrefix + (slash == std::string::npos ? taskAddress : taskAddress.substr(slash + 1));
    poll.pollAddress = taskAddress;
    while (poll.cyclesLeft > 0) {
        sleepSeconds(poll.firmware == JobPoll::Firmware::BmcOwn ? half : poll.interval);
        // The job's outcome is not known: not complete, as when the cycles run out.
        if (RedfishStopping("The job poll")) return RF_JOB_NOT_COMPLETE;
        const int status = runJobCycle(poll);
        if (status != RF_JOB_NOT_COMPLETE) return status;
        --poll.cyclesLeft;
    }
    return RF_JOB_NOT_COMPLETE;
}

// One cycle of the job poll: 0xE008 when the poll goes on, anything else ends it.
int KPXImplRedfishSoftwareUpdate::runJobCycle(JobPoll& poll) {
    RedfishResponse response;
    const int get =
        GetURL(m_connection, poll.pollAddress, m_connection.auth, &response, poll.retry);
    TaskReading reading;
    int status = RF_JOB_QUERY_FAILED;
    bool unreadable = false;
    if (get == RF_SUCCESS) {
        const std::string body = response.bodyText();
        if (poll.atJobAddress) {
            // After a reset the job address answers as a job, not as a task: read as a task it
            // would never show a task state and the reset handling would run every cycle.
            std::string jobStatus;
            unreadable =
                body.empty() || ParseJobURI(body, reading.jobState, jobStatus) != RF_SUCCESS;
            status =
                unreadable ? RF_GENERAL_FAILURE : jobAddressStatus(reading.jobState, jobStatus);
        } else if (body.empty() || parseJobStatus(body, reading) != RF_SUCCESS) {
            status = RF_GENERAL_FAILURE;
        } else {
            KPX_DEBUG_LOG(" taskName = [%s]", reading.taskName.c_str());
            if (poll.firmware == JobPoll::Firmware::Undecided && reading.taskName != "update:new") {
                const bool own = reading.taskName.find("Trovik") != std::string::npos;
                poll.firmware = own ? JobPoll::Firmware::BmcOwn : JobPoll::Firmware::Other;
                if (own) poll.retry = false;
                KPX_DEBUG_LOG(" isTrovikFirmware %d", own ? 1 : 2);
            }
            status = validatejobstatus(reading.taskState, reading.jobState, reading.taskStatus,
                                       reading.messageId);
            KPX_DEBUG_LOG(
                "KPXImplRedfishSoftwareUpdate::getJobStatus - jobstatus == %d, taskState "
                "== %s, jobState == %s, taskStatus == %s",
                status, reading.taskState.c_str(), reading.jobState.c_str(),
                reading.taskStatus.c_str());
        }
        if (scheduledAllowance() < kScheduledAllowance && reading.jobState == "scheduled") {
            KPX_DEBUG_LOG("wait for job to start - running");
            ++scheduledAllowance();
            status = RF_JOB_NOT_COMPLETE;
        }
    }
    KPX_DEBUG_LOG("getJobStatus Ret == %d, Job Status == %d, sleepSec =%d, retCount = %d", get,
                  status, poll.interval, poll.cyclesLeft);
    if (status == RF_SUCCESS) return RF_SUCCESS;
    if (unreadable) return status;
    // The BMC has reset already: a job it reports as failed is the end, not another reset.
    if (poll.atJobAddress && status == RF_JOB_FAILED) return status;
    if (poll.firmware == JobPoll::Firmware::BmcOwn && status != RF_JOB_NOT_COMPLETE &&
        !RedfishStopping("The wait for the BMC's reset")) {
        return handleBmcReset(poll, status);
    }
    return status;
}

// The BMC is taken to be applying its own firmware and restarting: wait for it, switch the USB
// link again, then read the job at its job address.
int KPXImplRedfishSoftwareUpdate::handleBmcReset(JobPoll& poll, int cycleStatus) {
    waitForBMCReady(usesHostBmc(), -1);
    sleepSeconds(kResetPauseSeconds);
    if (KPXUsbnicIPMIHelper* ipmi = KPXUsbnicIPMIHelper::GetInstance()) {
        for (int i = 0; i < kBmcPolls; ++i) {
            sleepSeconds(kBmcPollPauseSeconds);
            if (RedfishStopping("The BMC's IPMI poll")) break;
            if (ipmi->IsBMCResponding()) {
                KPX_DEBUG_LOG("trovik IPMI status %d", 0);
                break;
            }
        }
    }
    if (RedfishStopping("The job after the BMC's reset")) return RF_JOB_NOT_COMPLETE;
    if (usesHostBmc()) EnableUsbNicReboot();
    if (waitTillTrovikReadyForJob() == RF_GENERAL_FAILURE) {
        KPX_DEBUG_LOG("Trovik not Ready Status: %d", RF_GENERAL_FAILURE);
        return RF_GENERAL_FAILURE;
    }
    poll.pollAddress = poll.jobAddress;
    poll.atJobAddress = true;
    KPX_DEBUG_LOG("Retriving the job status after Trovik reset %s", poll.jobAddress.c_str());
    RedfishResponse response;
    if (GetURL(m_connection, poll.jobAddress, m_connection.auth, &response, true) != RF_SUCCESS) {
        return RF_JOB_QUERY_FAILED;
    }
    std::string jobState;
    std::string jobStatus;
    const std::string body = response.bodyText();
    if (body.empty() || ParseJobURI(body, jobState, jobStatus) != RF_SUCCESS) return cycleStatus;
    const int status = jobAddressStatus(jobState, jobStatus);
    KPX_DEBUG_LOG("getJobStatus [%d] - JobUrlState == %s, JobUrlStatus == %s", status,
                  jobState.c_str(), jobStatus.c_str());
    return status;
}

// ---- the YMB task poll ----------------------------------------------------------------------

int KPXImplRedfishSoftwareUpdate::getTaskMonitorStatusYMB(const std::string& address) {
    JobWaitScope scope(m_connection);
    const JobWaitStatusInfo settings = scope.settings();
    // The job's own time, on the monotonic clock: it bounds a wait for a restarting BMC too.
    const std::chrono::milliseconds jobEnd =
        kp::monotonic_now() + std::chrono::seconds(std::max(0, settings.jobMaxWait));
    int result = RF_JOB_NOT_COMPLETE;
    for (int cyclesLeft = cyclesOf(settings); cyclesLeft > 0; --cyclesLeft) {
        sleepSeconds(settings.jobPollInterval);
        if (RedfishStopping("The task poll")) break;
        int status = RF_JOB_NOT_COMPLETE;
        const YmbCycle cycle = judgeTaskYMB(readTaskYMB(address), status);
        if (cycle == YmbCycle::NotComplete) continue;
        result = cycle == YmbCycle::Restarting ? waitForYmbRestart(jobEnd) : status;
        break;
    }
    KPX_DEBUG_LOG("End of getTaskMonitorStatusYMB() Job Status == %x", result);
    return result;
}

YmbTaskRead KPXImplRedfishSoftwareUpdate::readTaskYMB(const std::string& address) {
    YmbTaskRead read;
    RedfishResponse response;
    read.get = GetURL(m_connection, address, m_connection.auth, &response, true);
    read.code = read.get;
    read.httpStatus = response.httpStatus;
    if (read.get == RF_SUCCESS) {
        read.code = parseJobStatusYMB(response.bodyText(), read.taskState, read.taskStatus);
    }
    if (read.code == RF_SUCCESS) read.status = checkTaskState(read.taskState, read.taskStatus);
    KPX_DEBUG_LOG("Ret == %d, Job Status == %d", read.code, read.status);
    KPX_DEBUG_LOG("taskState = %s, taskStatus = %s", read.taskState.c_str(),
                  read.taskStatus.c_str());
    return read;
}

// Only a transfer that got no answer means the BMC is restarting. An HTTP error is how a task
// monitor reports a failed operation. A 204 is how it says the task has ended and gone: its
// outcome is then the BMC's readiness, as for a restart. Any other 2xx answer is judged by the
// task it holds: by its state and status, or by its state alone when it leaves the optional
// status out; an answer that holds no task (an accepted 202 without one, a page, an empty body)
// is a task not yet complete.
YmbCycle KPXImplRedfishSoftwareUpdate::judgeTaskYMB(const YmbTaskRead& read, int& status) const {
    status = RF_JOB_NOT_COMPLETE;
    const bool httpError =
        read.httpStatus >= 100 &&
        read.get == (kRedfishHttpFailureBase | static_cast<int>(read.httpStatus));
    if (httpError) {
        status = RF_JOB_FAILED;
        return YmbCycle::Ended;
    }
    if (read.get != RF_SUCCESS || read.httpStatus == 204) return YmbCycle::Restarting;
    if (read.code == RF_SUCCESS) {
        status = read.status;
    } else if (read.taskState.empty()) {
        KPX_DEBUG_LOG("The task monitor's answer (HTTP status %d) holds no task: not complete",
                      static_cast<int>(read.httpStatus));
    } else if (read.taskState == "completed") {
        status = RF_SUCCESS;
    } else if (!isUnfinishedTaskState(read.taskState)) {
        status = RF_JOB_FAILED;
    }
    return status == RF_JOB_NOT_COMPLETE ? YmbCycle::NotComplete : YmbCycle::Ended;
}

// The task could not be read: the BMC is taken to be restarting. Readiness waits start while the
// job's own time lasts (one at least), and none runs past that time by more than one readiness
// wait (its pauses, with one pause's slack for the polls' own time); once the BMC is back, its
// readiness, not the task's state, becomes the poll's result.
int KPXImplRedfishSoftwareUpdate::waitForYmbRestart(std::chrono::milliseconds jobEnd) {
    const std::chrono::milliseconds start = kp::monotonic_now();
    const std::chrono::milliseconds deadline =
        std::max(start, jobEnd) + std::chrono::seconds(kBmcWaitSeconds + kBmcPollPauseSeconds);
    // A backstop should the clock stand still: no more waits than the job's time holds.
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(jobEnd - start).count();
    const long waits = std::max<long>(0, static_cast<long>(left)) / kBmcWaitSeconds + 1;
    int wait = RF_BMC_NOT_BACK_AFTER_RESET;
    for (long n = 0; n < waits && wait == RF_BMC_NOT_BACK_AFTER_RESET; ++n) {
        if (n > 0 && kp::monotonic_now() >= jobEnd) break;
        if (RedfishStopping("The wait for the restarting BMC")) break;
        KPX_DEBUG_LOG("Wating for OpenBmc complete reset process.");
        wait = waitForBmcBack(usesHostBmc(), deadline);
        KPX_DEBUG_LOG("WaitForYMBReset Ret == %d", wait);
    }
    if (wait != RF_SUCCESS) {
        KPX_DEBUG_LOG("The BMC did not come back within the job's time: %d",
                      RF_BMC_NOT_BACK_AFTER_RESET);
        return RF_BMC_NOT_BACK_AFTER_RESET;
    }
    if (usesHostBmc()) KPX_DEBUG_LOG("EnableUsbNic after Reboot Ret == %d", EnableUsbNicReboot());
    KPX_DEBUG_LOG(
        "The task could not be read while the BMC restarted; its outcome is unknown "
        "and the result is the BMC's readiness");
    return waitTillYMBReadyForJob();
}

int KPXImplRedfishSoftwareUpdate::pollTaskMonitorYMB(const std::string& address) {
    for (int cycle = 0; cycle < kShortPolls; ++cycle) {
        sleepSeconds(kShortPollPauseSeconds);
        if (RedfishStopping("The task poll")) return RF_JOB_NOT_COMPLETE;
        const YmbTaskRead read = readTaskYMB(address);
        if (read.code != RF_SUCCESS) return RF_JOB_QUERY_FAILED;
        if (read.status != RF_JOB_NOT_COMPLETE) return read.status;
    }
    return RF_JOB_NOT_COMPLETE;
}

// ---- the BMC after its reset ----------------------------------------------------------------

int KPXImplRedfishSoftwareUpdate::waitForBMCReady(bool useIpmi, int32_t /*unused*/) {
    return waitForBmcBack(useIpmi, std::nullopt);
}

// Up to 18 polls, 20 s before each, over IPMI or over Redfish. With a deadline no pause runs
// past it, and each Redfish poll is one GET of the inventory without retries or pauses of its
// own, so the wait ends by the deadline (plus one GET's time).
int KPXImplRedfishSoftwareUpdate::waitForBmcBack(bool useIpmi,
                                                 std::optional<std::chrono::milliseconds> deadline) {
    KPXUsbnicIPMIHelper* ipmi = nullptr;
    if (useIpmi) {
        if (!KPXUsbnicIPMIHelper::CreateInstance()) return RF_IPMI_CHANNEL_FAILED;
        ipmi = KPXUsbnicIPMIHelper::GetInstance();
    }
    const std::chrono::seconds pause(kBmcPollPauseSeconds);
    for (int i = 0; i < kBmcPolls; ++i) {
        if (deadline && kp::monotonic_now() + pause > *deadline) break;
        sleepSeconds(kBmcPollPauseSeconds);
        if (RedfishStopping("The wait for the BMC")) break;
        const bool answered = useIpmi ? ipmi != nullptr && ipmi->IsBMCResponding()
                                      : inventoryAnswers(deadline.has_value());
        if (answered) return RF_SUCCESS;
    }
    return RF_BMC_NOT_BACK_AFTER_RESET;
}

bool KPXImplRedfishSoftwareUpdate::inventoryAnswers(bool onceOnly) {
    RedfishResponse response;
    response.bodyLimit = kRedfishCollectionAnswerLimit;
    if (!onceOnly) return getInventory(&response) == RF_SUCCESS;
    return GetURLOnce(m_connection, m_inventoryURL, m_connection.auth, &response) == RF_SUCCESS;
}

int KPXImplRedfishSoftwareUpdate::EnableUsbNicReboot() {
    if (RedfishStopping("Switching the USB link on again")) return 0;
    KPX_DEBUG_LOG("Refreshing the usbnic channel connection.");
    KPXUsbnicIPMIHelper* ipmi = KPXUsbnicIPMIHelper::GetInstance();
    if (ipmi == nullptr) return 0;
    std::unique_ptr<KPXImplUsbnicInterface> link(new (std::nothrow) KPXImplUsbnicInterface(ipmi));
    if (!link) return 0;
    // Switches off only a link this new object switched on: nothing here.
    link->disableInterface();
    sleepSeconds(kLinkOffPauseSeconds);
    KPX_DEBUG_LOG("EnableUsbNicReboot usbnic disabled");
    std::string address;
    uint32_t port = 0;
    if (link->enableInterface(&address, &port) == 0 && !address.empty() &&
        AdoptLinkAddress(m_connection, address)) {
        KPX_DEBUG_LOG("EnableUsbNicReboot usbnic enabled");
    }
    // The link as the BMC's reset took it from its owner, whose object switches it back.
    link->leaveLinkAsItIs();
    return 0;
}
