// Whether the BMC is ready to serve Redfish requests, and a few system attributes read over
// Redfish. The request operation waits on it before every request.
#pragma once

#include <cstddef>
#include <string>

#include "RedfishCommon.h"

class IKPXRedfishJVAttributeInfo {
public:
    virtual ~IKPXRedfishJVAttributeInfo() = default;
    virtual std::string getSystemID() = 0;
    virtual std::string getJVStatus() = 0;
    virtual std::string getStatus() = 0;

protected:
    IKPXRedfishJVAttributeInfo() = default;
    IKPXRedfishJVAttributeInfo(const IKPXRedfishJVAttributeInfo&) = default;
    IKPXRedfishJVAttributeInfo& operator=(const IKPXRedfishJVAttributeInfo&) = default;
};

class IKPXRedfishTrovikInfo {
public:
    virtual ~IKPXRedfishTrovikInfo() = default;
    virtual std::string getFirmwareVersion() = 0;

protected:
    IKPXRedfishTrovikInfo() = default;
    IKPXRedfishTrovikInfo(const IKPXRedfishTrovikInfo&) = default;
    IKPXRedfishTrovikInfo& operator=(const IKPXRedfishTrovikInfo&) = default;
};

class KPXImplRedfishJVAttribute : public IKPXRedfishJVAttributeInfo {
public:
    KPXImplRedfishJVAttribute(std::string systemID, std::string jvStatus, std::string status);
    std::string getSystemID() override { return m_systemID; }
    std::string getJVStatus() override { return m_jvStatus; }
    std::string getStatus() override { return m_status; }

private:
    std::string m_systemID;
    std::string m_jvStatus;
    std::string m_status;
};

class KPXImplRedfishTrovikInfo : public IKPXRedfishTrovikInfo {
public:
    explicit KPXImplRedfishTrovikInfo(std::string firmwareVersion);
    std::string getFirmwareVersion() override { return m_firmwareVersion; }

private:
    std::string m_firmwareVersion;
};

class IKPXRedfishSystemInfo {
public:
    virtual ~IKPXRedfishSystemInfo() = default;
    // Each makes a new result object for the caller on 0.
    virtual int getJVAttribute(IKPXRedfishJVAttributeInfo** attribute) = 0;
    virtual int sendQuerytoRedfishJVService(IKPXRedfishJVAttributeInfo** attribute) = 0;
    virtual int getTrovikInfo(IKPXRedfishTrovikInfo** info) = 0;

protected:
    IKPXRedfishSystemInfo() = default;
    IKPXRedfishSystemInfo(const IKPXRedfishSystemInfo&) = default;
    IKPXRedfishSystemInfo& operator=(const IKPXRedfishSystemInfo&) = default;
};

class KPXImplRedfishSystemInfo : public IKPXRedfishSystemInfo {
public:
    // Copies the record; the authentication object and the wait settings stay the caller's.
    explicit KPXImplRedfishSystemInfo(const RedfishConnectionInfo& connection);
    ~KPXImplRedfishSystemInfo() override;

    int getJVAttribute(IKPXRedfishJVAttributeInfo** attribute) override;
    int sendQuerytoRedfishJVService(IKPXRedfishJVAttributeInfo** attribute) override;
    int getTrovikInfo(IKPXRedfishTrovikInfo** info) override;

    // 0 when ready (or the wait is switched off or has no settings), 0xE000 when not ready
    // within the maximum wait or when the run is asked to stop.
    int waitTillTrovikReady();
    int waitTillYMBReady();
    int waitTillJVReady();

    int getBMCReady();
    int querySystemID(IKPXRedfishJVAttributeInfo** attribute);
    int queryTrovikFirmwareVersion(IKPXRedfishTrovikInfo** info);
    int QuerytoRedfishServiceSystemGeneration();

    int parseServiceQueryResponseForRemoteSystemGeneration(const std::string& body);
    static IKPXRedfishJVAttributeInfo* parseSystemIDResponse(const std::string& body);
    static IKPXRedfishJVAttributeInfo* parseJVStatusResponse(const std::string& body);
    static IKPXRedfishTrovikInfo* parseFirmwareVersionResponse(const std::string& body);
    static int parseBMCReadyResponse(const std::string& body);

    int generation() const { return m_generation; }

private:
    struct Wait;
    int waitUntilReady(const Wait& wait);
    // GET with retry cycles of the resource, its body at most `bodyLimit` bytes; its body on 0.
    int getResource(const char* path, std::string& body, size_t bodyLimit);

    std::string m_spare;
    RedfishConnectionInfo m_connection;
    int m_generation = 0;
};
