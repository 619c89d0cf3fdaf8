// Entry layer of the Redfish library: process-wide set-up (shared debug log, HTTP library), its
// end, the transfer settings, and the builders of client objects.
#pragma once

#include <functional>
#include <mutex>
#include <new>
#include <string>

#include "KPXCurlCommon.h"
#include "RedfishCommon.h"

class IKPXUsbnicInterface;
class IKPXRedfishSystemInfo;
class IKPXRedfishServiceInfo;
class IKPXRedfishSoftwareInventory;
class IKPXRedfishSoftwareUpdate;
class IKPXRedfishSystemAction;

namespace API_KPX_REDFISH {

// Opens the shared debug log under `logFileName` (unless it is open already) and loads the HTTP
// library: 0, 0xE001 (library missing, still not initialised), 0xE000 (already initialised).
// Unless SetTlsSettings chose the BMC's trust anchor, the administrator's trust settings file
// names it (read at every Initialize); without one the system trust store is the anchor.
int Initialize(const std::string& logFileName);
// Ends the initialised state, whoever initialised, and destroys the IPMI channel (which ends
// every thread's IPMI session); always 0.
int Finalize();
bool IsInitialized();

// Trust anchor and time-outs of every later transfer; handed over before Initialize (0xE000
// while initialised, nothing changed).
int SetTlsSettings(const RedfishTlsSettings& settings);
int SetTimeouts(const RedfishTimeouts& timeouts);

int CreateRedfishBasicAuthIF(const std::string& userName, const std::string& password,
                             IKPXRedfishBasicAuthMethod** authObject);
// The USB-link object over the process-wide IPMI channel (0xE00F when the channel cannot be
// set up).
int CreateUsbnicInterface(IKPXUsbnicInterface** usbnic);
// The bearer-token object. Off ESXi the BMC is asked for a token length first: a BMC without
// token commands gives 0xE010 and no object.
int CreateRedfishOAuthAuthIF(IKPXRedfishOAuthMethod** authObject);
// A system-information object over a copy of the record; 0xE00B when its host does not resolve
// or it carries no authentication object.
int CreateRedfishSystemInfoIF(const RedfishConnectionInfo& connection,
                              IKPXRedfishSystemInfo** systemInfo);
// The server generation code over IPMI, or the request's failure; 0xE00F without an IPMI
// channel. Needs no Initialize.
int GetHostSystemGeneration();

// Builders of the update services. Each resolves a copy of the record first (0xE00B). The first
// two read the update service's addresses with the library mutex released (the query may have
// to switch the USB link, which takes it): 0xE005 when the service names no inventory address,
// or for an update object no install or upload address.
int CreateRedfishInventoryIF(const RedfishConnectionInfo& connection,
                             IKPXRedfishSoftwareInventory** inventory);
int CreateRedfishUpdateIF(const RedfishConnectionInfo& connection,
                          IKPXRedfishSoftwareUpdate** update);
int CreateRedfishSystemActionIF(const RedfishConnectionInfo& connection,
                                IKPXRedfishSystemAction** action);
// The update service's object for "/redfish/v1/UpdateService"; null when it cannot be made.
// No lock, no checks.
IKPXRedfishServiceInfo* createRedfishServiceInfoIF(const RedfishConnectionInfo& connection);

}  // namespace API_KPX_REDFISH

// The frame every builder runs in. Under the library mutex: 0xE00A when not initialised, 0xE00B
// when the out-parameter is missing, otherwise `make` (which allocates without exceptions and
// answers null on failure: 0xE004, out-parameter untouched); the result line
// "<builder> Ret Code = %d" is logged before the mutex is released.
//
// A builder that must query the BMC first passes `query`: it runs after the checks with the
// mutex released (a query may refresh the link, which takes the mutex itself), answers a code,
// and on 0 `make` follows under the mutex again, after the initialised check is repeated.
namespace redfish_builder {

std::mutex& libraryMutex();
bool initializedLocked();  // call with the library mutex held

//
// BuildCoded is the same frame for a `make` that can fail otherwise: it answers a code and, on 0,
// the object.
template <typename Interface>
int BuildCoded(const char* builderName, Interface** out,
               const std::function<int(Interface*&)>& make,
               const std::function<int()>& query = nullptr) {
    auto finish = [builderName](int code) {
        DebugLogPrintf(__FILE__, __LINE__, "%s Ret Code = %d", builderName, code);
        return code;
    };
    std::unique_lock<std::mutex> lock(libraryMutex());
    if (!initializedLocked()) return finish(RF_NOT_INITIALIZED);
    if (out == nullptr) return finish(RF_INVALID_PARAMETER);
    if (query) {
        lock.unlock();
        int code = query();
        lock.lock();
        if (code != RF_SUCCESS) return finish(code);
        if (!initializedLocked()) return finish(RF_NOT_INITIALIZED);
    }
    Interface* object = nullptr;
    int code = make(object);
    if (code != RF_SUCCESS) return finish(code);
    if (object == nullptr) return finish(RF_ALLOCATION_FAILED);
    *out = object;
    return finish(RF_SUCCESS);
}

template <typename Interface>
int Build(const char* builderName, Interface** out, const std::function<Interface*()>& make,
          const std::function<int()>& query = nullptr) {
    return BuildCoded<Interface>(
        builderName, out,
        [&make](Interface*& object) {
            object = make();
            return object != nullptr ? int{RF_SUCCESS} : int{RF_ALLOCATION_FAILED};
        },
        query);
}

}  // namespace redfish_builder
