/*
 * Runs one Redfish request end to end. ExecuteRedfishCall initialises the library, creates and
 * enables the USB link, creates the OAuth object, fills m_connectionInfo with the BMC address,
 * port and bearer auth, waits for the BMC, sends the request through the object kept for its type,
 * and then always finalises. The request objects are made once in the constructor and reused; the
 * link, auth and job-wait objects live only between InitializeRedfishInterface and
 * FinalizeRedfishInterface. The last HTTP status, body and header are kept in members, and that
 * status is what the call returns.
 */
#include "KPXRedfishCRUDWrapper.h"

#include <new>

#include "DebugLog.h"
#include "KPXImplRedfishSystemInfo.h"
#include "KPXImplUsbnicInterface.h"
#include "KPXRedfishIFBuilder.h"
#include "KPXUsbnicIPMIHelper.h"
#include "RedfishUtils.h"

// Writes through the DebugLog singleton with the caller's file and line.
#define CRUD_LOG(message) DebugLog::Instance().Write(__FILE__, __LINE__, (message))

namespace {

// Separator written after each call and after the library starts.
const std::string kDashes(91, '-');
constexpr const char kDebugLogName[] = "debug_status.log";

}  // namespace

KPXRedfishCRUDOperation::KPXRedfishCRUDOperation() {
    try {
        // A failing query leaves bmcType at its initial value; an exception from it is logged and
        // swallowed.
        SetBMCType(m_connectionInfo.bmcType);
    } catch (...) {
        CRUD_LOG("SetBMCType::Failed to Get Connected BMC");
    }
    // A failed nothrow allocation leaves that type without an object, so GetRequestObject returns
    // null and ExecuteRedfishCall logs the failure.
    auto add = [this](int type, IKPXRedfishCRUDInterface* object) {
        if (object != nullptr) m_requestObjects[type].reset(object);
    };
    add(REDFISH_REQUEST_GET, new (std::nothrow) KPXRedfishGETURI());
    add(REDFISH_REQUEST_POST, new (std::nothrow) KPXRedfishPOSTURI());
    add(REDFISH_REQUEST_FILE_UPLOAD, new (std::nothrow) KPXRedfishFileUpload());
    add(REDFISH_REQUEST_FILE_UPLOAD_POST_DATA, new (std::nothrow) KPXRedfishFileUploadForPostData());
}

KPXRedfishCRUDOperation::~KPXRedfishCRUDOperation() = default;

int KPXRedfishCRUDOperation::SetBMCType(int32_t& bmcType) {
    // Creates the IPMI helper singleton if needed; bmcType is written only on success, so on
    // failure the caller's value stays.
    if (!KPXUsbnicIPMIHelper::CreateInstance()) return RF_IPMI_CHANNEL_FAILED;
    int kind = 0;
    if (KPXUsbnicIPMIHelper::GetInstance()->GetConnectedBMCType(kind) != 0) {
        CRUD_LOG("SetBMCType::Failed to Get Connected BMC");
        return RF_GENERAL_FAILURE;
    }
    bmcType = kind;
    return RF_SUCCESS;
}

IKPXRedfishCRUDInterface* KPXRedfishCRUDOperation::GetRequestObject(int requestType) {
    auto it = m_requestObjects.find(requestType);
    // Null for an unknown type or for one whose allocation failed.
    return it != m_requestObjects.end() ? it->second.get() : nullptr;
}

// Returns m_lastHttpStatus: the request's status once sent, -1 after a caught exception or a BMC
// that is not ready, and otherwise whatever the previous call left.
int32_t KPXRedfishCRUDOperation::ExecuteRedfishCall(int requestType, const std::string& uri,
                                                    std::string& body,
                                                    const std::string& postData,
                                                    const std::string& filePath) {
    // FinalizeRedfishInterface runs below on every path, even after a part-way init, so a link
    // switched on here is switched back.
    const int ready = InitializeRedfishInterface();
    if (ready == 0) {
        IKPXRedfishCRUDInterface* request = GetRequestObject(requestType);
        if (request == nullptr) {
            CRUD_LOG("KPXRedfishCRUDOperation::ExecuteRedfishCall() CreateRedfishInterfaceObj Failed");
        } else {
            CRUD_LOG("KPXRedfishCRUDOperation::ExecuteRedfishCall() CreateRedfishInterfaceObj Success");
            CRUD_LOG(postData);
            RedfishResponse response;
            try {
                request->setParameters(uri, postData, filePath);
                // The result code of executeRequest is not used; only the HTTP status in the
                // response decides what is returned.
                request->executeRequest(m_connectionInfo, &response);
            } catch (...) {
                CRUD_LOG("KPXRedfishCRUDOperation::ExecuteRedfishCall() Unexpected Exception caught");
                // After an exception the buffers are freed and the status forced to -1, so the
                // stored status reports no answer.
                response.ReleaseBuffers();
                response.httpStatus = -1;
            }
            m_lastHttpStatus = static_cast<int32_t>(response.httpStatus);
            body = response.bodyText();
            m_lastResponseBody = body;
            m_lastResponseHeader = response.headerText();
            CRUD_LOG("RESPONSE :" + body);
            // The head may carry a session cookie: logged without its secrets.
            CRUD_LOG("RESPONSE HEADER :" + RedactHeaderText(m_lastResponseHeader));
            response.ReleaseBuffers();
        }
    } else if (ready == -2) {
        CRUD_LOG("KPXRedfishCRUDOperation::ExecuteRedfishCall() InitializeRedfishInterface failed, "
                 "device not ready");
        m_lastHttpStatus = -1;
    }
    FinalizeRedfishInterface();
    CRUD_LOG(kDashes);
    return m_lastHttpStatus;
}

// Returns 0 when ready, -2 when the BMC wait reported failure, and -1 for any earlier failure;
// m_initStatus, which FinalizeRedfishInterface checks, is set before anything else is built.
int KPXRedfishCRUDOperation::InitializeRedfishInterface() {
    if (RedfishStopping("Setting up the Redfish request")) {
        // kNotRun makes the finalise that follows skip teardown, since this call set nothing up.
        m_initStatus = kNotRun;
        return -1;
    }
    m_logFileName = kDebugLogName;
    try {
        m_initStatus = API_KPX_REDFISH::Initialize(m_logFileName);
    } catch (...) {
        CRUD_LOG("KPXRedfishCRUDOperation::InitializeRedfishInterface() Unexpected Exception caught "
                 "while calling API_KPX_REDFISH::Initialize");
    }
    CRUD_LOG(kDashes);
    CRUD_LOG("RedfishLib Initiaze  error code " + std::to_string(m_initStatus) + "\n");
    if (m_initStatus != 0) return -1;
    CRUD_LOG("RedfishLib Intialize successful");

    IKPXUsbnicInterface* usbnic = nullptr;
    try {
        API_KPX_REDFISH::CreateUsbnicInterface(&usbnic);
    } catch (...) {
        CRUD_LOG("KPXRedfishCRUDOperation::InitializeRedfishInterface() Unexpected Exception caught "
                 "while calling API_KPX_REDFISH::CreateUsbnicInterface");
    }
    // Owned from here; a throw or a failed create leaves it null and init stops with -1.
    m_UsbnicIF.reset(usbnic);
    if (!m_UsbnicIF) return -1;

    // From here on the link object switches back whatever it switched on, whatever the enable
    // answers (FinalizeRedfishInterface, or the object's end).
    std::string address;
    uint32_t port = 0;
    m_usbnicStatus = USBNicInterfaceEnable(m_UsbnicIF.get(), address, port);
    CRUD_LOG("Nic Address: " + address);
    if (m_usbnicStatus != 0) return -1;

    IKPXRedfishOAuthMethod* oauth = nullptr;
    try {
        m_oauthStatus = API_KPX_REDFISH::CreateRedfishOAuthAuthIF(&oauth);
    } catch (...) {
        CRUD_LOG("KPXRedfishCRUDOperation::InitializeRedfishInterface() Unexpected Exception caught "
                 "while calling API_KPX_REDFISH::CreateRedfishOAuthAuthIF");
    }
    m_oauthIF.reset(oauth);
    // Only an allocation failure stops here; any other OAuth status goes on.
    if (m_oauthStatus == RF_ALLOCATION_FAILED) return -1;
    CRUD_LOG("CreateRedfishOAuth succeeded");

    // A failed nothrow allocation puts a null job-wait pointer into the connection record.
    m_jobWaitStatus.reset(new (std::nothrow) JobWaitStatusInfo());
    m_connectionInfo.jobWaitStatus = m_jobWaitStatus.get();
    AddSocketInfo(m_connectionInfo, address, port);
    AddAuthInfo(m_oauthIF.get(), m_connectionInfo);

    // Built after the socket and auth are filled in, because it copies the record; it lives only
    // for this wait.
    KPXImplRedfishSystemInfo systemInfo(m_connectionInfo);
    int wait = 0;
    // Only the two known BMC kinds wait; any other kind counts as ready.
    if (m_connectionInfo.bmcType == BMC_TYPE_TROVIK) {
        CRUD_LOG("waitTillTrovikReadyToPerformJob");
        wait = systemInfo.waitTillTrovikReady();
    } else if (m_connectionInfo.bmcType == BMC_TYPE_YMB) {
        CRUD_LOG("waitTillYMBReadyToPerformJob");
        wait = systemInfo.waitTillYMBReady();
    }
    // Only RF_GENERAL_FAILURE from a wait becomes -2; any other wait result counts as ready.
    return wait == RF_GENERAL_FAILURE ? -2 : 0;
}

void KPXRedfishCRUDOperation::FinalizeRedfishInterface() {
    CRUD_LOG("KPXRedfishCRUDOperation::FinalizeRedfishInterface()");
    // Nothing was set up beyond the library attempt; a library someone else initialised stays.
    if (m_initStatus != 0) return;
    CRUD_LOG("KPXRedfishCRUDOperation::m_initStatus");
    if (m_UsbnicIF) {
        CRUD_LOG("KPXRedfishCRUDOperation::m_UsbnicIF");
        // An enable that failed half-way may have switched the link on: the object knows, and
        // switches off only what it switched on.
        m_oauthIF.reset();
        CRUD_LOG("KPXRedfishCRUDOperation::USBNicInterfaceDisable");
        USBNicInterfaceDisable(m_UsbnicIF.get());
        m_UsbnicIF.reset();
    }
    // The record's borrowed pointers are nulled along with the objects they point to, so a later
    // request cannot reach freed ones.
    m_oauthIF.reset();
    m_connectionInfo.auth.authObject = nullptr;
    m_connectionInfo.jobWaitStatus = nullptr;
    m_jobWaitStatus.reset();
    try {
        // The library is finalised last, after the link object it created has gone.
        API_KPX_REDFISH::Finalize();
    } catch (...) {
        CRUD_LOG("KPXRedfishCRUDOperation::FinalizeRedfishInterface() Unexpected Exception caught "
                 "during API_KPX_REDFISH::Finalize");
    }
}

// kNotRun for a null object or a throw; otherwise the code from enableInterface.
int KPXRedfishCRUDOperation::USBNicInterfaceEnable(IKPXUsbnicInterface* usbnic,
                                                   std::string& address, uint32_t& port) {
    CRUD_LOG("KPXRedfishCRUDOperation::USBNicInterfaceEnable start");
    int result = kNotRun;
    if (usbnic != nullptr) {
        try {
            result = usbnic->enableInterface(&address, &port);
            CRUD_LOG("KPXRedfishCRUDOperation::USBNicInterfaceEnable :: " + address);
        } catch (...) {
            CRUD_LOG("KPXRedfishCRUDOperation::USBNicInterfaceEnable Unexpected Exception caught");
            result = kNotRun;
        }
        CRUD_LOG("USB NIC enable:return:" + std::to_string(result));
    }
    CRUD_LOG("KPXRedfishCRUDOperation::USBNicInterfaceEnable  End");
    return result;
}

// kNotRun for a null object or a throw; otherwise the code from disableInterface.
int KPXRedfishCRUDOperation::USBNicInterfaceDisable(IKPXUsbnicInterface* usbnic) {
    CRUD_LOG("KPXRedfishCRUDOperation::USBNicInterfaceDisable start");
    int result = kNotRun;
    if (usbnic != nullptr) {
        try {
            result = usbnic->disableInterface();
        } catch (...) {
            CRUD_LOG("KPXRedfishCRUDOperation::USBNicInterfaceDisable Unexpected Exception caught");
            result = kNotRun;
        }
        CRUD_LOG("USB NIC disable:return:" + std::to_string(result));
    }
    CRUD_LOG("KPXRedfishCRUDOperation::USBNicInterfaceDisable End");
    return result;
}

void KPXRedfishCRUDOperation::AddSocketInfo(RedfishConnectionInfo& connection,
                                            const std::string& host, uint32_t port) {
    CRUD_LOG("KPXRedfishCRUDOperation::AddSocketInfo start");
    connection.host = host;
    connection.port = port;
    connection.addressFamily = host.find(':') != std::string::npos ? 10 : 2;
    CRUD_LOG("KPXRedfishCRUDOperation::AddSocketInfo end");
}

void KPXRedfishCRUDOperation::AddAuthInfo(IKPXRedfishAuthMethod* auth,
                                          RedfishConnectionInfo& connection) {
    CRUD_LOG("KPXRedfishCRUDOperation::AddAuthInfo start");
    connection.auth.authType = REDFISH_AUTH_BEARER_TOKEN;
    // Borrowed, not owned; FinalizeRedfishInterface nulls it when the auth object is freed.
    connection.auth.authObject = auth;
    CRUD_LOG("KPXRedfishCRUDOperation::AddAuthInfo End");
}
