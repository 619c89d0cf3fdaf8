// One Redfish call to the BMC with everything around it: construct (learns the BMC's kind over
// IPMI), read GetBMCType, ExecuteRedfishCall, destroy. Each call initialises the library,
// brings the USB link up, makes the token object, waits until the BMC is ready, performs the
// request and takes all of it down again before it returns (the link switched back on every
// road). Once the run is asked to stop a call sets nothing up, and one under way gives up at its
// next wait. No two operations may be inside ExecuteRedfishCall at the same time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "KPXRedfishCRUD.h"
#include "RedfishCommon.h"

class IKPXUsbnicInterface;

class KPXRedfishCRUDOperation {
public:
    // A status no step has set yet.
    static constexpr int32_t kNotRun = -4;

    KPXRedfishCRUDOperation();
    ~KPXRedfishCRUDOperation();
    KPXRedfishCRUDOperation(const KPXRedfishCRUDOperation&) = delete;
    KPXRedfishCRUDOperation& operator=(const KPXRedfishCRUDOperation&) = delete;

    // 1 Trovik, 2 OpenBMC-based YMB, 0 when no kind was learned.
    int32_t GetBMCType() const { return m_connectionInfo.bmcType; }
    // The HTTP status the BMC answered with; -1 when nothing answered or the BMC did not become
    // ready; the previous call's status (0 for a new operation) when the set-up failed or the
    // type has no request object. `body` is replaced only when the request ran.
    int32_t ExecuteRedfishCall(int requestType, const std::string& uri, std::string& body,
                               const std::string& postData, const std::string& filePath);

    int32_t GetLastHttpStatus() const { return m_lastHttpStatus; }
    const std::string& GetLastResponseBody() const { return m_lastResponseBody; }
    const std::string& GetLastResponseHeader() const { return m_lastResponseHeader; }

private:
    int SetBMCType(int32_t& bmcType);
    // 0 ready for the request, -1 set-up failed, -2 the BMC did not become ready.
    int InitializeRedfishInterface();
    void FinalizeRedfishInterface();
    int USBNicInterfaceEnable(IKPXUsbnicInterface* usbnic, std::string& address, uint32_t& port);
    int USBNicInterfaceDisable(IKPXUsbnicInterface* usbnic);
    static void AddSocketInfo(RedfishConnectionInfo& connection, const std::string& host,
                              uint32_t port);
    static void AddAuthInfo(IKPXRedfishAuthMethod* auth, RedfishConnectionInfo& connection);
    IKPXRedfishCRUDInterface* GetRequestObject(int requestType);

    std::map<int, std::unique_ptr<IKPXRedfishCRUDInterface>> m_requestObjects;
    int32_t m_usbnicStatus = kNotRun;
    int32_t m_initStatus = kNotRun;
    int32_t m_oauthStatus = kNotRun;
    std::string m_logFileName;
    std::unique_ptr<IKPXRedfishOAuthMethod> m_oauthIF;
    std::unique_ptr<IKPXUsbnicInterface> m_UsbnicIF;
    RedfishConnectionInfo m_connectionInfo;
    std::unique_ptr<JobWaitStatusInfo> m_jobWaitStatus;
    std::string m_lastResponseBody;
    std::string m_lastResponseHeader;
    int32_t m_lastHttpStatus = 0;
};
