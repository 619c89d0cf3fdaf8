#include "KPXRedfishIFBuilder.h"

#include "DebugLog.h"
#include "KPXRedfishCRUD.h"
#include "RedfishLib_testing.h"

namespace {

bool& initializedFlag() {
    static bool initialized = false;
    return initialized;
}

}  // namespace

namespace redfish_builder {

std::mutex& libraryMutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

bool initializedLocked() { return initializedFlag(); }

}  // namespace redfish_builder

namespace API_KPX_REDFISH {

int Initialize(const std::string& logFileName) {
    std::lock_guard<std::mutex> lock(redfish_builder::libraryMutex());
    if (initializedFlag()) return RF_GENERAL_FAILURE;
    DebugLog::Instance().Open(logFileName);
    int code = loadCurlLibrary();
    if (code == RF_SUCCESS) initializedFlag() = true;
    return code;
}

int Finalize() {
    std::lock_guard<std::mutex> lock(redfish_builder::libraryMutex());
    initializedFlag() = false;
    return RF_SUCCESS;
}

bool IsInitialized() {
    std::lock_guard<std::mutex> lock(redfish_builder::libraryMutex());
    return initializedFlag();
}

int SetTlsSettings(const RedfishTlsSettings& settings) {
    std::lock_guard<std::mutex> lock(redfish_builder::libraryMutex());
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

}  // namespace API_KPX_REDFISH

void ResetRedfishLibraryForTesting() {
    {
        std::lock_guard<std::mutex> lock(redfish_builder::libraryMutex());
        initializedFlag() = false;
    }
    ResetVMkernelFlagForTesting();
    ResetCurlCommonForTesting();
}
