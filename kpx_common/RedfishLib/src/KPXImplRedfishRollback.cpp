// Lockdown and generation over IPMI, the parameter log and the firmware rollback.
#include <chrono>
#include <new>

#include "KPXImplRedfishSoftwareUpdate.h"
#include "KPXUsbnicIPMIHelper.h"
#include "RedfishJson.h"
#include "RedfishUpdateCommon.h"
#include "platform.h"

namespace {

// Default target of the rollback upload; a Trovik BMC on a 17G system posts to m_rollbackURL
// instead, which the service-info query fills only from a multipart push address.
constexpr const char kDefaultRollbackAddress[] = "/redfish/v1/UpdateService/update-multipart";
// Poll budgets: with the 10-second pause before each poll, YMB waits about 30 seconds at most and
// Trovik about 300 seconds.
constexpr int kYmbRollbackPolls = 3;
constexpr int kTrovikRollbackPolls = 30;
constexpr int kRollbackPollPauseSeconds = 10;
// Stored as the second value of the last job message once a task poll reaches a final answer,
// paired with the lower-cased TaskState.
constexpr const char kRollbackDone[] = "Rollback Update successful";
constexpr const char kRollbackFailed[] = "Rollback Update Failed";

int statusOf(const RedfishResponse& response) {
    return static_cast<int>(response.httpStatus);
}

}  // namespace

// Only the local BMC is reached, over the USB-NIC IPMI helper. locked is set to 0 when the IPMI
// read fails but is left untouched on the two earlier returns, so callers must check the code
// before reading it.
int KPXImplRedfishSoftwareUpdate::getLockDownStatus(bool localBmc, uint8_t& locked) {
    if (!localBmc) return RF_GENERAL_FAILURE;
    if (!KPXUsbnicIPMIHelper::CreateInstance()) return RF_IPMI_CHANNEL_FAILED;
    KPXUsbnicIPMIHelper* ipmi = KPXUsbnicIPMIHelper::GetInstance();
    bool flag = false;
    if (ipmi == nullptr || ipmi->GetLockDownStatus(flag) != 0) {
        locked = 0;
        return RF_USB_LINK_IPMI_FAILED;
    }
    locked = flag ? 1 : 0;
    return RF_SUCCESS;
}

// Returns either an RF_ error code or the raw generation value from IPMI in one int, so callers
// compare it against SYSTEM_GENERATION_* constants rather than RF_SUCCESS.
int KPXImplRedfishSoftwareUpdate::getSystemGeneration(bool localBmc) {
    if (!localBmc) return RF_GENERAL_FAILURE;
    if (!KPXUsbnicIPMIHelper::CreateInstance()) return RF_IPMI_CHANNEL_FAILED;
    KPXUsbnicIPMIHelper* ipmi = KPXUsbnicIPMIHelper::GetInstance();
    if (ipmi == nullptr) return RF_GENERAL_FAILURE;
    const int generation = ipmi->GetSystemGeneration();
    KPX_DEBUG_LOG("System Generation: 0x%x", static_cast<unsigned>(generation));
    return generation;
}

void KPXImplRedfishSoftwareUpdate::logUpdateParameters() {
    KPX_DEBUG_LOG("Rollback member URL : %s, \n m_eConnectedBMCType: %d \n m_genType: %d",
                  m_rollbackURL.c_str(), m_eConnectedBMCType, m_genType);
}

// Produces {"@Redfish.OperationApplyTime": immediate, "Oem": {"Vesk": {"OperationType":
// "Rollback"}}}, or an empty string when any cJSON object can't be allocated.
std::string KPXImplRedfishSoftwareUpdate::buildRollbackPostData() {
    std::string text;
    redfish_json::Document root(cJSON_CreateObject());
    cJSON* oem = root ? cJSON_CreateObject() : nullptr;
    cJSON* vesk = oem != nullptr ? cJSON_CreateObject() : nullptr;
    // If root failed, oem and vesk are both null and cJSON_Delete(nullptr) does nothing; if only
    // vesk failed, the orphan oem is freed here because root doesn't own it yet.
    if (vesk == nullptr) {
        cJSON_Delete(oem);
        KPX_DEBUG_LOG("Failed to create cJSON objects.");
    } else {
        cJSON_AddStringToObject(root.get(), "@Redfish.OperationApplyTime",
                                kRedfishApplyTimeImmediate);
        cJSON_AddStringToObject(vesk, "OperationType", "Rollback");
        // Each add hands ownership to the parent, so the root Document frees the whole tree once
        // the text is printed.
        cJSON_AddItemToObject(oem, "Vesk", vesk);
        cJSON_AddItemToObject(root.get(), "Oem", oem);
        text = redfish_json::Printed(root.get());
    }
    KPX_DEBUG_LOG("PostData: %s", text.c_str());
    return text;
}

int KPXImplRedfishSoftwareUpdate::uploadRollbackPackage(const char* filePath,
                                                        RedfishResponse* response) {
    if (filePath == nullptr || response == nullptr) return RF_GENERAL_FAILURE;
    const RedfishHeaderMap headers = buildRequestHeaders(m_connection.auth);
    std::string address = kDefaultRollbackAddress;
    // The generation is read over IPMI only for Trovik, because && short-circuits for every other
    // BMC type.
    if (m_eConnectedBMCType == BMC_TYPE_TROVIK &&
        getSystemGeneration(true) == SYSTEM_GENERATION_17G) {
        address = m_rollbackURL;
    }
    KPX_DEBUG_LOG("Rollback URL : %s ", address.c_str());
    const int result =
        FileUploadForRollback(buildRequest(m_connection, address, "", m_connection.auth), filePath,
                              buildRollbackPostData(), headers, response);
    // Header text is redacted before logging because it comes straight from the BMC response.
    KPX_DEBUG_LOG("getRollbackTaskStatusYMB Header Response : %s",
                  RedactHeaderText(response->headerText()).c_str());
    return result;
}

namespace {

// A copy of the last job message for the caller, and its log lines.
void handOutLastMessage(IKPXRedfishUpdateJobMessage** message) {
    // The caller owns the new copy; with nothrow, *message is null if allocation fails, and the
    // log lines are written either way.
    KPXRedfishUpdateJobMessage& last = LastUpdateJobMessage();
    if (message != nullptr) {
        *message =
            new (std::nothrow) KPXRedfishUpdateJobMessage(last.getMessage(), last.getMessageId());
    }
    KPX_DEBUG_LOG("Job Message: %s", last.getMessage().c_str());
    KPX_DEBUG_LOG("Job MessageId: %s", last.getMessageId().c_str());
}

}  // namespace

int KPXImplRedfishSoftwareUpdate::PopulateRollback(const char* filePath,
                                                   IKPXRedfishUpdateJobMessage** message) {
    ForgetLastJobMessage();
    RedfishResponse response;
    int result = uploadRollbackPackage(filePath, &response);
    if (result != RF_SUCCESS) {
        KPX_DEBUG_LOG("Ended PopulateRollback() with error code as %d", result);
        return result;
    }
    // A 200 answer carries the outcome directly: only "response" equal to "Success" gives
    // RF_SUCCESS, and a missing field or any other value gives general failure. A non-JSON body
    // leaves result at RF_SUCCESS and hands out no message.
    if (response.httpStatus == 200) {
        redfish_json::Document root = redfish_json::Parse(response.bodyText());
        if (root) {
            const std::string answer = GetJsonItemAsString(root.get(), "response");
            LastUpdateJobMessage().set(answer, "");
            handOutLastMessage(message);
            result = answer == "Success" ? RF_SUCCESS : RF_GENERAL_FAILURE;
        } else {
            KPX_DEBUG_LOG(
                "The rollback answer is not JSON: its outcome is unknown and counts as "
                "success");
        }
        KPX_DEBUG_LOG("Ended PopulateRollback() with error code as %d", result);
        return result;
    }
    // A 202 means the BMC queued a task. A refusal found while reading the location fails, and an
    // empty location ends with RF_SUCCESS without handing out a message.
    if (response.httpStatus == 202) {
        bool refused = false;
        std::string location = getJobLocationURI(response, &refused);
        if (refused) {
            KPX_DEBUG_LOG("Ended PopulateRollback() with error code as %d", RF_GENERAL_FAILURE);
            return RF_GENERAL_FAILURE;
        }
        if (location.empty()) {
            KPX_DEBUG_LOG(
                "The rollback was accepted without a task address: its outcome is "
                "unknown and counts as success");
            return RF_SUCCESS;
        }
        // Trovik tasks go to the 17G poll after any task-monitor address is rewritten; every other
        // type goes to the YMB poll. The message is handed out after polling, so it carries the
        // poll's final state.
        if (m_eConnectedBMCType == BMC_TYPE_TROVIK) {
            if (RewriteTaskMonitorToTask(location)) {
                KPX_DEBUG_LOG("locationURI == %s", location.c_str());
            }
            result = getRollbackTaskStatus17G(location);
        } else {
            result = getRollbackTaskStatusYMB(location);
        }
        handOutLastMessage(message);
        return result;
    }
    // Any other HTTP status also ends with RF_SUCCESS and hands out no message.
    KPX_DEBUG_LOG("Ended PopulateRollback() with error code as %d", result);
    return RF_SUCCESS;
}

// Polls up to 3 times, pausing before each poll. Success needs HTTP 200 and a lower-cased
// TaskState of "completed"; any other state records the failed text and polls again. Example:
// "Running" on the first cycle and then "Completed" on the second succeed after about 20 seconds.
// A non-JSON body keeps GetURL's RF_SUCCESS and ends the loop.
int KPXImplRedfishSoftwareUpdate::getRollbackTaskStatusYMB(const std::string& address) {
    int result = RF_GENERAL_FAILURE;
    int lastStatus = RF_GENERAL_FAILURE;
    std::string taskState;
    for (int cycle = 0; cycle < kYmbRollbackPolls; ++cycle) {
        sleepSeconds(kRollbackPollPauseSeconds);
        // Checking for a stop after the pause means a stop request ends the poll within one pause.
        if (RedfishStopping("The rollback task poll")) return RF_GENERAL_FAILURE;
        RedfishResponse response;
        result = GetURL(m_connection, address, m_connection.auth, &response, true);
        if (result == RF_SUCCESS) {
            lastStatus = statusOf(response);
            redfish_json::Document root = redfish_json::Parse(response.bodyText());
            if (root) {
                taskState = redfish_json::Lower(GetJsonItemAsString(root.get(), "TaskState"));
                const bool done = lastStatus == 200 && taskState == "completed";
                LastUpdateJobMessage().set(taskState, done ? kRollbackDone : kRollbackFailed);
                result = done ? RF_SUCCESS : RF_GENERAL_FAILURE;
            } else {
                KPX_DEBUG_LOG(
                    "The rollback task answer is not JSON: its outcome is unknown and "
                    "counts as success");
            }
            KPX_DEBUG_LOG("getRollbackTaskStatusYMB Header Response : %s",
                          RedactHeaderText(response.headerText()).c_str());
        }
        KPX_DEBUG_LOG("Http Ret == %d", lastStatus);
        KPX_DEBUG_LOG("taskState = %s", taskState.c_str());
        if (result == RF_SUCCESS) break;
    }
    KPX_DEBUG_LOG("End of getRollbackTaskStatusYMB()");
    return result;
}

// Returns RF_JOB_NOT_COMPLETE while the task answers 200 with a state other than completed, or
// while the body isn't JSON. A final answer succeeds only with 200 and TaskStatus "ok". Example:
// state "completed" with status "warning" records kRollbackFailed and returns general failure. A
// GetURL error ends the loop with that error. Thirty unfinished cycles return RF_JOB_NOT_COMPLETE.
int KPXImplRedfishSoftwareUpdate::getRollbackTaskStatus17G(const std::string& address) {
    int result = RF_JOB_NOT_COMPLETE;
    int lastStatus = RF_GENERAL_FAILURE;
    for (int cycle = 0; cycle < kTrovikRollbackPolls; ++cycle) {
        sleepSeconds(kRollbackPollPauseSeconds);
        if (RedfishStopping("The rollback task poll")) return RF_JOB_NOT_COMPLETE;
        RedfishResponse response;
        result = GetURL(m_connection, address, m_connection.auth, &response, true);
        if (result != RF_SUCCESS) break;
        lastStatus = statusOf(response);
        std::string taskState;
        std::string taskStatus;
        redfish_json::Document root = redfish_json::Parse(response.bodyText());
        if (!root) {
            result = RF_JOB_NOT_COMPLETE;
        } else {
            taskState = redfish_json::Lower(GetJsonItemAsString(root.get(), "TaskState"));
            taskStatus = redfish_json::Lower(GetJsonItemAsString(root.get(), "TaskStatus"));
            // A non-200 status with a JSON body falls through to the final branch and counts as
            // failure.
            if (lastStatus == 200 && taskState != "completed") {
                KPX_DEBUG_LOG("task is not completed yet. waiting for completion...");
                result = RF_JOB_NOT_COMPLETE;
            } else {
                const bool done = lastStatus == 200 && taskStatus == "ok";
                LastUpdateJobMessage().set(taskState, done ? kRollbackDone : kRollbackFailed);
                result = done ? RF_SUCCESS : RF_GENERAL_FAILURE;
            }
        }
        KPX_DEBUG_LOG("getRollbackTaskStatus17G Header Response : %s",
                      RedactHeaderText(response.headerText()).c_str());
        KPX_DEBUG_LOG("Http Ret == %d", lastStatus);
        KPX_DEBUG_LOG("taskState = [%s]", taskState.c_str());
        KPX_DEBUG_LOG("taskStatus = [%s]", taskStatus.c_str());
        if (result != RF_JOB_NOT_COMPLETE) break;
    }
    KPX_DEBUG_LOG("End of getRollbackTaskStatus17G() - ret : [%d]", result);
    return result;
}
