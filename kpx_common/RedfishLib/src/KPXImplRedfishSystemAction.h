// Two host actions around a firmware update: a forced restart of the server, and the removal of
// the firmware-update jobs queued on a Trovik BMC.
#pragma once

#include <string>

#include "RedfishCommon.h"

class IKPXRedfishSystemAction {
public:
    virtual ~IKPXRedfishSystemAction() = default;
    // One attempt; 0 for any 2xx answer.
    virtual int resetHost() = 0;
    // Deletes every queued job of the type "FirmwareUpdate"; 0xE011 when one could not be
    // deleted (the others are still handled).
    virtual int clearFirmwareJobs() = 0;

protected:
    IKPXRedfishSystemAction() = default;
    IKPXRedfishSystemAction(const IKPXRedfishSystemAction&) = default;
    IKPXRedfishSystemAction& operator=(const IKPXRedfishSystemAction&) = default;
};

class KPXImplRedfishSystemAction : public IKPXRedfishSystemAction {
public:
    // Copies the record without its wait settings and BMC type.
    explicit KPXImplRedfishSystemAction(const RedfishConnectionInfo& connection);
    ~KPXImplRedfishSystemAction() override;

    int resetHost() override;
    int clearFirmwareJobs() override;

    std::string buildResetPostData();
    int deleteFirmwareJobs(const std::string& jobList);

private:
    std::string m_spare;
    RedfishConnectionInfo m_connection;
};
