// The BMC's update-service resource and the addresses the other update services work with:
// the firmware-inventory collection, the upload target, the install target and the rollback
// target. The parser depends on the BMC's kind and the server generation, learned when the
// object is made.
#pragma once

#include <cstdint>
#include <string>

#include "KPXCurlCommon.h"
#include "RedfishCommon.h"

class IKPXRedfishServiceInfo {
public:
    virtual ~IKPXRedfishServiceInfo() = default;
    // Queries the service; whether it calls itself enabled.
    virtual bool sendQuerytoRedfishService() = 0;
    // Each a copy of its address; an empty one is queried again first.
    virtual std::string getInventoryURL() = 0;
    virtual std::string getUploadURL() = 0;
    virtual std::string getInstallURL() = 0;
    virtual std::string getRollbackURL() = 0;

protected:
    IKPXRedfishServiceInfo() = default;
    IKPXRedfishServiceInfo(const IKPXRedfishServiceInfo&) = default;
    IKPXRedfishServiceInfo& operator=(const IKPXRedfishServiceInfo&) = default;
};

class KPXImplRedfishServiceInfo : public IKPXRedfishServiceInfo {
public:
    // Copies the address and the connection (not its wait settings or BMC type) and asks the
    // BMC's kind and generation: over IPMI for a bearer token, over Redfish for basic
    // authentication.
    KPXImplRedfishServiceInfo(std::string serviceAddress, const RedfishConnectionInfo& connection);
    ~KPXImplRedfishServiceInfo() override;

    bool sendQuerytoRedfishService() override;
    std::string getInventoryURL() override;
    std::string getUploadURL() override;
    std::string getInstallURL() override;
    std::string getRollbackURL() override;

    // Up to retryCount + 1 GETs of the service into `response`; the last transfer result.
    int retryQuerytoRedfishService(int retryCount, RedfishResponse& response);
    void parseServiceResponse(const std::string& body);
    void parseServiceResponseYMB(const std::string& body);
    // Switches the USB link off and on again; the address and port it then reports replace the
    // connection's. A stop while the link is off switches it on again and no more. Always 0.
    int refreshUsbnicChannel();

    int bmcType() const { return m_bmcType; }
    int generation() const { return m_generation; }
    const RedfishConnectionInfo& connection() const { return m_connection; }

private:
    void queryBMCTypeAndGeneration(const RedfishConnectionInfo& caller);
    const std::string& addressOrQuery(const std::string& address);

    std::string m_serviceAddress;
    bool m_updateServiceEnabled = false;
    RedfishConnectionInfo m_connection;
    std::string m_inventoryURL;
    std::string m_uploadURL;
    std::string m_installURL;
    std::string m_rollbackURL;
    int32_t m_bmcType = 1;
    int32_t m_generation = 0;
};
