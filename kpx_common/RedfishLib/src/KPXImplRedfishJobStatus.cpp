// Following the BMC's job or task after an install request, and the wait for the BMC after it
// has reset itself.
#include <chrono>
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

// Standard task states of a task that ended without success.
bool isFailedTaskState(const std::string& lowerCaseState) {
    return lowerCaseState == "exception" || lowerCaseState == "killed" ||
           lowerCaseState == "cancelled";
}

// A YMB task read that failed but still tells the install failed: the task monitor answered with
// an HTTP error (how a monitor reports a failed operation), or the task shows a failed state
// without its optional status.
bool failedInstallOf(const YmbTaskRead& read) {
    const bool httpError =
        read.httpStatus >= 100 &&
        read.code == (kRedfishHttpFailureBase | static_cast<int>(read.httpStatus));
    return httpError || isFailedTaskState(read.taskState);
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
    if (poll.firmware == JobPoll::Firmware::BmcOwn && status != RF_JOB_NOT_COMPLETE) {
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
            if (ipmi->IsBMCResponding()) {
                KPX_DEBUG_LOG("trovik IPMI status %d", 0);
                break;
            }
        }
    }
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
    int cyclesLeft = cyclesOf(settings);
    int result = RF_JOB_NOT_COMPLETE;
    bool restarting = false;
    for (; cyclesLeft > 0; --cyclesLeft) {
        sleepSeconds(settings.jobPollInterval);
        const YmbTaskRead read = readTaskYMB(address);
        if (read.code == RF_SUCCESS) {
            if (read.status == RF_JOB_NOT_COMPLETE) continue;
            result = read.status;
            break;
        }
        if (failedInstallOf(read)) {
            result = RF_JOB_FAILED;
            break;
        }
        restarting = true;
        break;
    }
    if (restarting) result = waitForYmbRestart(cyclesLeft * settings.jobPollInterval);
    KPX_DEBUG_LOG("End of getTaskMonitorStatusYMB() Job Status == %x", result);
    return result;
}

YmbTaskRead KPXImplRedfishSoftwareUpdate::readTaskYMB(const std::string& address) {
    YmbTaskRead read;
    RedfishResponse response;
    read.code = GetURL(m_connection, address, m_connection.auth, &response, true);
    read.httpStatus = response.httpStatus;
    std::string taskStatus;
    if (read.code == RF_SUCCESS) {
        read.code = parseJobStatusYMB(response.bodyText(), read.taskState, taskStatus);
    }
    if (read.code == RF_SUCCESS) read.status = checkTaskState(read.taskState, taskStatus);
    KPX_DEBUG_LOG("Ret == %d, Job Status == %d", read.code, read.status);
    KPX_DEBUG_LOG("taskState = %s, taskStatus = %s", read.taskState.c_str(), taskStatus.c_str());
    return read;
}

// The task could not be read: the BMC is taken to be restarting. It is waited for at most the
// job's remaining time (the last wait may run past it by less than one wait); once it is back,
// its readiness, not the task's state, becomes the poll's result.
int KPXImplRedfishSoftwareUpdate::waitForYmbRestart(int budgetSeconds) {
    bool back = false;
    for (int spent = 0; !back && spent < budgetSeconds; spent += kBmcWaitSeconds) {
        KPX_DEBUG_LOG("Wating for OpenBmc complete reset process.");
        const int wait = waitForBMCReady(usesHostBmc(), -1);
        KPX_DEBUG_LOG("WaitForYMBReset Ret == %d", wait);
        back = wait == RF_SUCCESS;
    }
    if (!back) {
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
        const YmbTaskRead read = readTaskYMB(address);
        if (read.code != RF_SUCCESS) return RF_JOB_QUERY_FAILED;
        if (read.status != RF_JOB_NOT_COMPLETE) return read.status;
    }
    return RF_JOB_NOT_COMPLETE;
}

// ---- the BMC after its reset ----------------------------------------------------------------

int KPXImplRedfishSoftwareUpdate::waitForBMCReady(bool useIpmi, int32_t /*unused*/) {
    if (useIpmi) {
        if (!KPXUsbnicIPMIHelper::CreateInstance()) return RF_IPMI_CHANNEL_FAILED;
        KPXUsbnicIPMIHelper* ipmi = KPXUsbnicIPMIHelper::GetInstance();
        for (int i = 0; i < kBmcPolls; ++i) {
            sleepSeconds(kBmcPollPauseSeconds);
            if (ipmi != nullptr && ipmi->IsBMCResponding()) return RF_SUCCESS;
        }
        return RF_BMC_NOT_BACK_AFTER_RESET;
    }
    for (int i = 0; i < kBmcPolls; ++i) {
        sleepSeconds(kBmcPollPauseSeconds);
        RedfishResponse response;
        if (getInventory(&response) == RF_SUCCESS) return RF_SUCCESS;
    }
    return RF_BMC_NOT_BACK_AFTER_RESET;
}

int KPXImplRedfishSoftwareUpdate::EnableUsbNicReboot() {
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
    return 0;
}
