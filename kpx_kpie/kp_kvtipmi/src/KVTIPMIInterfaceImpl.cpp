/*
 * Implements the library's facade and its process-wide session handler. The facade sets up logging
 * only when a marker file exists, checks that the IPMI driver is available, then takes the calling
 * thread's session from the handler and starts it; each request is checked and passed to that same
 * thread's session. The handler is made lazily through an atomic pointer and keeps sessions in a
 * map keyed by the thread's pthread_self value. One mutex that is never destroyed guards the
 * handler's creation and deletion, its session map and its default settings.
 */
#include "KVTIPMIInterfaceImpl.h"

#include <pthread.h>

#include "DriverManager.h"
#include "KVTFile.h"
#include "KVTIPMILogging.h"
#include "KVTTime.h"

namespace {

// A relative name; when no such file exists, Initialize sets up no log files.
constexpr const char kMarkerFile[] = "kobdebuglog";
constexpr const char kUserLog[] = "kvtipmi.log";
constexpr const char kInternalLog[] = "kvtipmi_internal.log";
constexpr int kLogLevel = KVT_LOG_TRACE;

// Made on first need and never destroyed: it outlives every handler.
KVTMutex* handler_mutex() {
    // A function-local static, so the lambda runs once even when several threads get here first at
    // the same moment.
    static KVTMutex* mutex = [] {
        auto* m = new KVTMutex;
        KVTMutexInit(m);
        return m;
    }();
    return mutex;
}

class HandlerLock {
public:
    HandlerLock() { KVTMutexLock(handler_mutex()); }
    ~HandlerLock() { KVTMutexUnlock(handler_mutex()); }
    HandlerLock(const HandlerLock&) = delete;
    HandlerLock& operator=(const HandlerLock&) = delete;
};

}  // namespace

// ---- facade -----------------------------------------------------------------------------------

KVTIPMIInterfaceImpl::KVTIPMIInterfaceImpl() = default;

// The handler goes before the log files close, so its destructor's log lines can still be written.
KVTIPMIInterfaceImpl::~KVTIPMIInterfaceImpl() {
    KVTIPMI_LOG(KVT_LOG_INFO, "KVTIPMIInterfaceImpl::~KVTIPMIInterfaceImpl() Entering");
    KVTIPMISessionHandler::DestroyInstance();
    KVTIPMI_LOG(KVT_LOG_INFO, "KVTIPMIInterfaceImpl::~KVTIPMIInterfaceImpl() Leaving");
    CloseLogFiles();
}

void KVTIPMIInterfaceImpl::InitializeLogging() {
    if (!KVTFile(KVTString(kMarkerFile)).Exists()) return;
    KVTLogConfig config;
    config.SetName(KVTString("KVTIPMILibrary"));
    config.SetInternalLogLevel(kLogLevel);
    config.SetUserLogLevel(kLogLevel);
    config.SetUserLogFile(KVTFile(KVTString(kUserLog)));
    config.SetInternalLogFile(KVTFile(KVTString(kInternalLog)));
    ::Initialize(config);
}

unsigned KVTIPMIInterfaceImpl::Initialize(const IPMISessionSettings* settings) {
    InitializeLogging();
    KVTIPMI_LOG(KVT_LOG_INFO, "Started Logging for KVTIPMI Library");
    // Lives until the return, so the modules it loaded are removed again on the way out.
    DriverManager driver;
    // Any non-zero status is returned as it stands, before a session is made; per the header, 1
    // means the modules are missing and did not load.
    const int loaded = driver.IsIPMIDriverAvailable();
    if (loaded != 0) return static_cast<unsigned>(loaded);
    KVTIPMISessionHandler* handler = KVTIPMISessionHandler::GetInstance();
    // Copied into the handler's defaults before this thread's session starts, so the start can see
    // them.
    if (settings != nullptr) handler->SetDefaultSettings(*settings);
    // A session that fails to start is reported as 257, not as the device's 320.
    if (!handler->GetSession()->Initialize(nullptr)) return IPMI_STATUS_INVALID_PARAMETER;
    return IPMI_STATUS_SUCCESS;
}

unsigned KVTIPMIInterfaceImpl::Initialize(const KVTString& configFile) {
    // Set on this thread's session first, so the name is in place when Initialize starts that
    // session.
    KVTIPMISessionHandler::GetInstance()->GetSession()->SetConfigFile(configFile);
    // The cast picks the settings overload, so this call does not come back into itself.
    return Initialize(static_cast<const IPMISessionSettings*>(nullptr));
}

unsigned KVTIPMIInterfaceImpl::IPMIRequest(IPMIRequestRecord* record, bool secret) {
    KVTIPMI_LOG(KVT_LOG_INFO, "KVTIPMIInterfaceImpl::IPMIRequest() Entering");
    // Two bytes at least: the network function and the command.
    if (record == nullptr || record->requestLength < 2 ||
        record->requestLength > kIPMIMaxRequestBytes) {
        KVTIPMI_LOG(KVT_LOG_INFO, "Invalid parameter passed");
        return IPMI_STATUS_INVALID_PARAMETER;
    }
    // Checked before anything is written through the pointer.
    if (KVTIPMISession::IsEndedSessionSettings(record->settings)) {
        KVTIPMI_LOG(KVT_LOG_INFO, "Invalid parameter passed: the record's settings belong to an "
                                  "ended session");
        return IPMI_STATUS_INVALID_PARAMETER;
    }
    // The wrapper carries the secret flag, which keeps the answer bytes out of the log.
    CKVTIPMICommandData command(record, secret);
    const unsigned status = KVTIPMISessionHandler::GetInstance()->GetSession()->ProcessCommand(&command);
    KVTIPMI_LOG(KVT_LOG_INFO, "KVTIPMIInterfaceImpl::IPMIRequest() Leaving");
    return status;
}

bool KVTIPMIInterfaceImpl::Release() {
    KVTIPMI_LOG(KVT_LOG_INFO, "KVTIPMIInterfaceImpl::Release() Entering");
    KVTIPMISessionHandler::GetInstance()->ReleaseSession();
    return true;
}

// ---- session handler --------------------------------------------------------------------------

std::atomic<KVTIPMISessionHandler*> KVTIPMISessionHandler::instance_{nullptr};

KVTIPMISessionHandler::KVTIPMISessionHandler() {
    KVTIPMI_LOG(KVT_LOG_INFO, "KVTIPMISessionHandler::KVTIPMISessionHandler() Entering");
    KVTIPMI_LOG(KVT_LOG_INFO, "KVTIPMISessionHandler::KVTIPMISessionHandler() Leaving");
}

KVTIPMISessionHandler::~KVTIPMISessionHandler() {
    KVTIPMI_LOG(KVT_LOG_INFO, "KVTIPMISessionHandler::~KVTIPMISessionHandler() Entering");
    DestroySessions();
    KVTIPMI_LOG(KVT_LOG_INFO, "KVTIPMISessionHandler::~KVTIPMISessionHandler() Leaving");
}

KVTIPMISessionHandler* KVTIPMISessionHandler::GetInstance() {
    // Fast path without the lock once the handler exists.
    if (KVTIPMISessionHandler* handler = instance_.load()) return handler;
    HandlerLock lock;
    // Read again under the lock: two threads that both saw null on the fast path still make only
    // one handler, because the second finds the first one's pointer here.
    KVTIPMISessionHandler* handler = instance_.load();
    if (handler == nullptr) {
        handler = new KVTIPMISessionHandler();
        instance_.store(handler);
    }
    return handler;
}

// The handler's destruction runs under the lock held here; it must not take it again.
void KVTIPMISessionHandler::DestroyInstance() {
    HandlerLock lock;
    // The pointer is cleared before deletion, so a later GetInstance makes a new handler.
    delete instance_.exchange(nullptr);
}

unsigned long KVTIPMISessionHandler::GetSessionID() {
    KVTIPMI_LOG(KVT_LOG_INFO, "KVTIPMISessionHandler::GetSessionID() Entering");
    const auto id = static_cast<unsigned long>(pthread_self());
    KVTIPMI_LOG(KVT_LOG_INFO, "KVTIPMISessionHandler::GetSessionID() Leaving");
    return id;
}

KVTIPMISession* KVTIPMISessionHandler::GetSession() {
    KVTIPMI_LOG(KVT_LOG_INFO, "KVTIPMISessionHandler::GetSession() Entering");
    const unsigned long id = GetSessionID();
    HandlerLock lock;
    // operator[] inserts an empty entry on first use; it is filled just below.
    auto& session = sessions_[id];
    if (session == nullptr) {
        KVTIPMI_LOG(KVT_LOG_INFO, "Creating session object for session ID = %lu", id);
        session = std::make_unique<KVTIPMISession>();
    }
    // Returned after the lock ends; the pointer stays valid until ReleaseSession, Cleanup or
    // DestroyInstance destroys the session.
    return session.get();
}

int KVTIPMISessionHandler::ReleaseSession() {
    const unsigned long id = GetSessionID();
    HandlerLock lock;
    auto it = sessions_.find(id);
    if (it != sessions_.end()) {
        // Moved out and erased from the map before Release runs; the session is destroyed at the
        // end of this block, still under the lock.
        std::unique_ptr<KVTIPMISession> session = std::move(it->second);
        sessions_.erase(it);
        session->Release();
    }
    return 1;
}

int KVTIPMISessionHandler::Cleanup() {
    HandlerLock lock;
    // DestroySessions takes no lock itself, so the lock is taken here; the destructor calls it
    // under DestroyInstance's lock instead.
    DestroySessions();
    return 1;
}

void KVTIPMISessionHandler::DestroySessions() {
    KVTIPMI_LOG(KVT_LOG_INFO, "KVTIPMISessionHandler::Cleanup() Entering");
    // Destroying a session closes its device.
    sessions_.clear();
    KVTIPMI_LOG(KVT_LOG_INFO, "KVTIPMISessionHandler::Cleanup() Leaving");
}

IPMISessionSettings KVTIPMISessionHandler::GetDefaultSettings() const {
    HandlerLock lock;
    return defaults_;
}

void KVTIPMISessionHandler::SetDefaultSettings(const IPMISessionSettings& settings) {
    HandlerLock lock;
    defaults_ = settings;
}
