// Installs a firmware image through the BMC's update service and follows the job the BMC starts
// for it; also the BMC's own reset wait, the lockdown and generation queries over IPMI and the
// firmware rollback. Two roads, chosen by the BMC's kind and the server generation: a Trovik up
// to the 16th generation uploads the image to its firmware inventory and asks its OEM install
// action for a job; a 17th-generation Trovik and the YMB push the image to the push URI and
// follow the task it reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "KPXCurlCommon.h"
#include "RedfishCommon.h"
#include "RedfishUtils.h"

class IKPXRedfishUpdateJobMessage {
public:
    virtual ~IKPXRedfishUpdateJobMessage() = default;
    virtual std::string getMessage() = 0;
    virtual std::string getMessageId() = 0;

protected:
    IKPXRedfishUpdateJobMessage() = default;
    IKPXRedfishUpdateJobMessage(const IKPXRedfishUpdateJobMessage&) = default;
    IKPXRedfishUpdateJobMessage& operator=(const IKPXRedfishUpdateJobMessage&) = default;
};

class KPXRedfishUpdateJobMessage : public IKPXRedfishUpdateJobMessage {
public:
    KPXRedfishUpdateJobMessage() = default;
    KPXRedfishUpdateJobMessage(std::string message, std::string messageId)
        : m_message(std::move(message)), m_messageId(std::move(messageId)) {}
    std::string getMessage() override { return m_message; }
    std::string getMessageId() override { return m_messageId; }
    void set(std::string message, std::string messageId) {
        m_message = std::move(message);
        m_messageId = std::move(messageId);
    }

private:
    std::string m_message;
    std::string m_messageId;
};

// The last message a job answer or a rollback carried, process-wide; starts empty.
KPXRedfishUpdateJobMessage& LastUpdateJobMessage();
// Empties it: every install and rollback starts so, lest it hand out an earlier job's message.
void ForgetLastJobMessage();

class IKPXRedfishSoftwareUpdate {
public:
    virtual ~IKPXRedfishSoftwareUpdate() = default;
    // The Trovik road.
    virtual int InstallPackage(const char* filePath) = 0;
    // Chooses the road; on the Trovik road `message` receives a new copy of the last job message
    // that the caller deletes.
    virtual int InstallPackageWithJobMessage(const char* filePath,
                                             IKPXRedfishUpdateJobMessage** message) = 0;
    // 0 when the BMC answers again after its reset, 0xE00E when it does not in time, 0xE00F
    // without the IPMI channel. The second argument is not used (callers pass -1).
    virtual int waitForBMCReady(bool useIpmi, int32_t unused) = 0;
    virtual int getLockDownStatus(bool localBmc, uint8_t& locked) = 0;
    virtual int PopulateRollback(const char* filePath, IKPXRedfishUpdateJobMessage** message) = 0;
    // The generation code, or a failure code.
    virtual int getSystemGeneration(bool localBmc) = 0;
    virtual void logUpdateParameters() = 0;

protected:
    IKPXRedfishSoftwareUpdate() = default;
    IKPXRedfishSoftwareUpdate(const IKPXRedfishSoftwareUpdate&) = default;
    IKPXRedfishSoftwareUpdate& operator=(const IKPXRedfishSoftwareUpdate&) = default;
};

// What a task or job answer says, lower-cased where states are compared.
struct TaskReading {
    std::string taskState;
    std::string jobState;
    std::string taskStatus;
    std::string taskName;
    std::string messageId;
};

// One read of a YMB task: the GET's result, then the GET's or the parse's code, on 0 the task's
// result, and what the BMC answered (HTTP status -1 when nothing answered; the task state and
// status lower-cased, as far as the answer held them).
struct YmbTaskRead {
    int get = RF_GENERAL_FAILURE;
    int code = RF_GENERAL_FAILURE;
    int status = RF_JOB_NOT_COMPLETE;
    int64_t httpStatus = -1;
    std::string taskState;
    std::string taskStatus;
};

// What one read of the YMB task monitor means for the poll.
enum class YmbCycle { Ended, NotComplete, Restarting };

class KPXImplRedfishSoftwareUpdate : public IKPXRedfishSoftwareUpdate {
public:
    // Copies the record (the authentication object and the wait settings stay the caller's) and
    // the four addresses; the BMC kind starts as 1, the generation as 0.
    KPXImplRedfishSoftwareUpdate(const RedfishConnectionInfo& connection, std::string inventoryURL,
                                 std::string installURL, std::string uploadURL,
                                 std::string rollbackURL);
    ~KPXImplRedfishSoftwareUpdate() override;

    int InstallPackage(const char* filePath) override;
    int InstallPackageWithJobMessage(const char* filePath,
                                     IKPXRedfishUpdateJobMessage** message) override;
    int waitForBMCReady(bool useIpmi, int32_t unused) override;
    int waitForBMCReady(bool useIpmi) { return waitForBMCReady(useIpmi, -1); }
    int getLockDownStatus(bool localBmc, uint8_t& locked) override;
    int PopulateRollback(const char* filePath, IKPXRedfishUpdateJobMessage** message) override;
    int getSystemGeneration(bool localBmc) override;
    void logUpdateParameters() override;

    // Install roads.
    int InstallPackageYMB(const char* filePath);
    int queryBMCTypeAndGeneration();
    int uploadFileToServer(const char* filePath, RedfishResponse* response);
    int uploadFileToServerYMB(const char* filePath, RedfishResponse* response);
    int installFirmware(const std::string& body, RedfishResponse* response);
    int getInventory(RedfishResponse* response);
    int getInventoryHeader(RedfishHeaderMap& headers);
    std::string buildInstallPostData(const RedfishResponse& response);
    std::string getEtagFromHeader(const RedfishHeaderMap& headers);
    // The task or job address of the answer's Location: a path, or an absolute URI on this same
    // BMC. Empty when there is none, or when the BMC named one the client refuses (`refused`).
    std::string getJobLocationURI(const RedfishResponse& response, bool* refused = nullptr);
    std::string buildHttpPushUriOptions();
    int setHttpPushUriApplyTime(bool sendOptions);
    int waitTillTrovikReadyForJob();
    int waitTillJVReadyForJob();
    int waitTillYMBReadyForJob();
    void sleepSeconds(int32_t seconds);

    // Job and task polls.
    int getJobStatus(const std::string& taskAddress);
    int getTaskMonitorStatusYMB(const std::string& address);
    int pollTaskMonitorYMB(const std::string& address);
    static int parseJobStatus(const std::string& json, TaskReading& reading);
    static int ParseJobURI(const std::string& json, std::string& jobState, std::string& jobStatus);
    static int validatejobstatus(const std::string& taskState, const std::string& jobState,
                                 const std::string& taskStatus, const std::string& messageId);
    static int parseJobStatusYMB(const std::string& json, std::string& taskState,
                                 std::string& taskStatus);
    int checkTaskState(const std::string& taskState, const std::string& taskStatus) const;
    static int checkTaskCompletion(std::string taskState, std::string taskStatus);
    // Switches the USB link on again after the BMC's reset; the address it then reports
    // becomes the connection's host. Always 0.
    int EnableUsbNicReboot();

    // Rollback.
    int uploadRollbackPackage(const char* filePath, RedfishResponse* response);
    std::string buildRollbackPostData();
    int getRollbackTaskStatusYMB(const std::string& address);
    int getRollbackTaskStatus17G(const std::string& address);

    int bmcType() const { return m_eConnectedBMCType; }
    int generation() const { return m_genType; }
    const RedfishConnectionInfo& connection() const { return m_connection; }

private:
    class JobWaitScope;
    struct JobPoll;
    int runJobCycle(JobPoll& poll);
    int handleBmcReset(JobPoll& poll, int cycleStatus);
    int waitForYmbRestart(std::chrono::milliseconds jobEnd);
    int waitForBmcBack(bool useIpmi, std::optional<std::chrono::milliseconds> deadline);
    bool inventoryAnswers(bool onceOnly);
    int waitForTrovik(bool jvService);
    YmbTaskRead readTaskYMB(const std::string& address);
    YmbCycle judgeTaskYMB(const YmbTaskRead& read, int& status) const;
    RedfishHeaderMap jsonHeaders() const;
    // The host's own BMC over the USB link: IPMI reaches it too.
    bool usesHostBmc() const { return m_connection.auth.authType == REDFISH_AUTH_BEARER_TOKEN; }

    std::string m_inventoryURL;
    std::string m_installURL;
    std::string m_uploadURL;
    std::string m_rollbackURL;
    RedfishConnectionInfo m_connection;
    int32_t m_eConnectedBMCType = 1;
    int32_t m_genType = 0;
};
