// The IPMI library's one entry: make sure the driver is loaded and open the calling thread's
// session, send requests on it, end it. Every facade shares one session handler, which keeps one
// session per thread; destroying any facade ends every thread's session and closes the
// library's log files.
#pragma once

#include <atomic>
#include <map>
#include <memory>

#include "IPMIRequestRecord.h"
#include "KVTIPMIConfig.h"
#include "KVTIPMISession.h"
#include "KVTString.h"

class KVTIPMIInterfaceImpl {
public:
    KVTIPMIInterfaceImpl();
    // Ends every thread's session; only while no other thread is inside the library.
    virtual ~KVTIPMIInterfaceImpl();
    KVTIPMIInterfaceImpl(const KVTIPMIInterfaceImpl&) = delete;
    KVTIPMIInterfaceImpl& operator=(const KVTIPMIInterfaceImpl&) = delete;

    // 0 when ready; 1 when the kernel modules are missing and did not load; 257 when no device
    // opened. Settings given replace the handler's defaults for sessions started afterwards.
    unsigned Initialize(const IPMISessionSettings* settings);
    // Names the settings file, then Initialize(nullptr).
    unsigned Initialize(const KVTString& configFile);
    // Sends one request on the calling thread's session and completes the record: 0 when an
    // answer was accepted (its completion code may be non-zero), 257 without a record, with a
    // request length outside 2-255, with the settings of a session that has ended (a record
    // sent again after Release) or without a device, 320 when the device refused the
    // request, the answer was too long, empty (no completion code) or none came. Response bytes
    // past the accepted answer read as zero. A secret request's answer bytes never reach the
    // log.
    unsigned IPMIRequest(IPMIRequestRecord* record, bool secret = false);
    // Ends the calling thread's session; true.
    bool Release();

private:
    static void InitializeLogging();
};

class KVTIPMISessionHandler {
public:
    // The process-wide handler, made on first use.
    static KVTIPMISessionHandler* GetInstance();
    static void DestroyInstance();
    static unsigned long GetSessionID();

    // The calling thread's session, made (not yet initialised) on first use.
    KVTIPMISession* GetSession();
    // Ends and destroys the calling thread's session; 1.
    int ReleaseSession();
    // Destroys every session; 1.
    int Cleanup();

    IPMISessionSettings GetDefaultSettings() const;
    void SetDefaultSettings(const IPMISessionSettings& settings);

private:
    KVTIPMISessionHandler();
    ~KVTIPMISessionHandler();
    KVTIPMISessionHandler(const KVTIPMISessionHandler&) = delete;
    KVTIPMISessionHandler& operator=(const KVTIPMISessionHandler&) = delete;
    // Cleanup's work; the caller holds the handler mutex.
    void DestroySessions();

    static std::atomic<KVTIPMISessionHandler*> instance_;
    std::map<unsigned long, std::unique_ptr<KVTIPMISession>> sessions_;
    IPMISessionSettings defaults_;
};
