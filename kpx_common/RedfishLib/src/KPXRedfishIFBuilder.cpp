/*
 * Holds the library's process-wide state, an initialised flag and a mutex, and exposes the entry
 * calls over it. Initialize, Finalize and the settings setters take the mutex and test the flag.
 * Settings may change only while the library is uninitialised, and Initialize refuses a second run
 * until Finalize clears the flag. The builders run inside redfish_builder's frame, which checks
 * the flag under the same mutex before any object is made. The USB-link and token builders also
 * create the shared IPMI helper on demand, and Finalize destroys it.
 */
#include "KPXRedfishIFBuilder.h"

#include "DebugLog.h"
#include "KPXImplRedfishSystemInfo.h"
#include "KPXImplUsbnicInterface.h"
#include "KPXRedfishCRUD.h"
#include "KPXUsbnicIPMIHelper.h"
#include "RedfishLib_testing.h"
#include "RedfishTrustSettings.h"

namespace {

// A function-local static, so its storage exists before the first caller reaches it; it is read
// and written only with the library mutex held, and initializedLocked hands it to the builder
// templates under that rule.
bool& initializedFlag() {
    static bool initialized = false;
    return initialized;
}

}  // namespace

namespace redfish_builder {

std::mutex& libraryMutex() {
    // Allocated once and never freed, so the mutex stays valid even for calls made while static
    // objects are being destroyed.
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

bool initializedLocked() { return initializedFlag(); }

}  // namespace redfish_builder

namespace API_KPX_REDFISH {

int Initialize(const std::string& logFileName) {
    std::lock_guard<std::mutex> lock(redfish_builder::libraryMutex());
    // A second Initialize fails without reopening the log or reloading the HTTP library; Finalize
    // must run first.
    if (initializedFlag()) return RF_GENERAL_FAILURE;
    DebugLog::Instance().Open(logFileName);
    int code = loadCurlLibrary();
    // A load failure returns before the flag is set, so the library stays uninitialised and
    // Initialize can be tried again.
    if (code != RF_SUCCESS) return code;
    // Unless a caller chose the anchor, the administrator's file names it, each time anew.
    if (!tlsSettingsGiven()) {
        // A missing or unreadable file yields default-constructed settings, so an anchor stored by
        // an earlier run is replaced rather than kept.
        storeTlsSettings(ReadBmcTrustSettings().value_or(RedfishTlsSettings{}), false);
    }
    KPX_DEBUG_LOG("BMC trust anchor: %s", DescribeTrustAnchor(currentTlsSettings()).c_str());
    initializedFlag() = true;
    return code;
}

int Finalize() {
    std::lock_guard<std::mutex> lock(redfish_builder::libraryMutex());
    // Runs whether or not Initialize succeeded. It holds the library mutex, so
    // GetHostSystemGeneration, which holds it while using the helper, cannot be in the middle of a
    // request when the helper is deleted.
    KPXUsbnicIPMIHelper::DestroyInstance();
    initializedFlag() = false;
    return RF_SUCCESS;
}

bool IsInitialized() {
    std::lock_guard<std::mutex> lock(redfish_builder::libraryMutex());
    return initializedFlag();
}

int SetTlsSettings(const RedfishTlsSettings& settings) {
    std::lock_guard<std::mutex> lock(redfish_builder::libraryMutex());
    // Refused while initialised, so the settings in force at Initialize stay in force until
    // Finalize.
    if (initializedFlag()) return RF_GENERAL_FAILURE;
    storeTlsSettings(settings);
    return RF_SUCCESS;
}

int SetTimeouts(const RedfishTimeouts& timeouts) {
    std::lock_guard<std::mutex> lock(redfish_builder::libraryMutex());
    if (initializedFlag()) return RF_GENERAL_FAILURE;
    storeTimeouts(timeouts);
    return RF_SUCCESS;
}

int CreateRedfishBasicAuthIF(const std::string& userName, const std::string& password,
                             IKPXRedfishBasicAuthMethod** authObject) {
    return redfish_builder::Build<IKPXRedfishBasicAuthMethod>(
        "CreateRedfishBasicAuthIF", authObject, [&]() -> IKPXRedfishBasicAuthMethod* {
            return new (std::nothrow) KPXImplRedfishBasicAuthMethod(userName, password);
        });
}

int CreateUsbnicInterface(IKPXUsbnicInterface** usbnic) {
    return redfish_builder::BuildCoded<IKPXUsbnicInterface>(
        "CreateUsbnicInterface", usbnic, [](IKPXUsbnicInterface*& object) {
            // The IPMI helper is shared process-wide and created on first use; a failed creation
            // returns before any object is allocated.
            if (!KPXUsbnicIPMIHelper::CreateInstance()) return int{RF_IPMI_CHANNEL_FAILED};
            object = new (std::nothrow) KPXImplUsbnicInterface(KPXUsbnicIPMIHelper::GetInstance());
            return int{RF_SUCCESS};
        });
}

int CreateRedfishOAuthAuthIF(IKPXRedfishOAuthMethod** authObject) {
    return redfish_builder::BuildCoded<IKPXRedfishOAuthMethod>(
        "CreateRedfishOAuthAuthIF", authObject, [](IKPXRedfishOAuthMethod*& object) {
            if (!KPXUsbnicIPMIHelper::CreateInstance()) return int{RF_IPMI_CHANNEL_FAILED};
            KPXUsbnicIPMIHelper* ipmi = KPXUsbnicIPMIHelper::GetInstance();
            // On VMkernel the token-length probe is skipped and the object is always built;
            // elsewhere only an unsupported-command answer stops it, and any other failure of the
            // probe still lets the object be built.
            if (!IsVMkernel()) {
                uint16_t length = 0;
                if (ipmi->GetOAuthTokenLength(length) == kIpmiCommandNotSupported) {
                    return int{RF_OAUTH_NOT_SUPPORTED};
                }
            }
            object = new (std::nothrow) KPXImplRedfishOAuthMethod(ipmi);
            return int{RF_SUCCESS};
        });
}

int CreateRedfishSystemInfoIF(const RedfishConnectionInfo& connection,
                              IKPXRedfishSystemInfo** systemInfo) {
    return redfish_builder::BuildCoded<IKPXRedfishSystemInfo>(
        "CreateRedfishSystemInfoIF", systemInfo,
        [&connection, systemInfo](IKPXRedfishSystemInfo*& object) {
            // The caller's record is left as it is; the resolved address family goes into the
            // copy, which the object keeps.
            RedfishConnectionInfo copy = connection;
            if (!ResolveHostAddressFamily(copy)) return int{RF_INVALID_PARAMETER};
            object = new (std::nothrow) KPXImplRedfishSystemInfo(copy);
            if (object == nullptr) *systemInfo = nullptr;
            return int{RF_SUCCESS};
        });
}

int GetHostSystemGeneration() {
    // Does not check the initialised flag and creates the IPMI helper itself; the library mutex is
    // taken only afterwards, around the request.
    if (!KPXUsbnicIPMIHelper::CreateInstance()) return RF_IPMI_CHANNEL_FAILED;
    std::lock_guard<std::mutex> lock(redfish_builder::libraryMutex());
    KPXUsbnicIPMIHelper* ipmi = KPXUsbnicIPMIHelper::GetInstance();
    // -1 when no helper instance exists at this point.
    const int generation = ipmi != nullptr ? ipmi->GetSystemGeneration() : -1;
    KPX_DEBUG_LOG("Get Host SystemGeneration Ret Code = %d", generation);
    return generation;
}

}  // namespace API_KPX_REDFISH

void ResetRedfishLibraryForTesting() {
    {
        std::lock_guard<std::mutex> lock(redfish_builder::libraryMutex());
        // Only the flag is cleared under the mutex; the helper and the other module state are
        // reset afterwards without it.
        initializedFlag() = false;
    }
    KPXUsbnicIPMIHelper::DestroyInstance();
    ResetVMkernelFlagForTesting();
    ResetLinkSettingsForTesting();
    ResetCurlCommonForTesting();
    ResetComponentTypeMapForTesting();
    ResetUpdateJobStateForTesting();
}
