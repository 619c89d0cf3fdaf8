/*
 * Wraps a caller's IPMIRequestRecord for one request and runs each session over it.
 * CKVTIPMICommandData reads and writes the record's bytes and lengths, and reaches the polling and
 * retry values through the settings pointer the record carries. KVTIPMISession takes a settings
 * slot from a store that lasts as long as the process; Initialize fills the slot from the
 * handler's defaults and then from the config file or a fallback. ProcessCommand points the record
 * at the slot before the processor runs, and Release hands the slot back. Returned slots stay
 * allocated and marked ended, so IsEndedSessionSettings can recognise a record still pointing at
 * one.
 */
#include "KVTIPMISession.h"

#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "IPMIProcessor.h"
#include "KVTIPMIInterfaceImpl.h"
#include "KVTIPMILogging.h"

namespace {

// Settings records of sessions, live and ended. A slot serves one session only and is never
// freed or handed to a later session: a record still pointing at an ended session's settings is
// then always recognised, and can never reach another session's live ones. A slot is a few
// dozen bytes, one per thread that opened a session.
class SessionSettingsStore {
public:
    // Every call appends a new slot, so no two sessions share settings; the map entry lets Give
    // and IsEnded find the slot from the bare settings pointer a record carries.
    IPMISessionSettings* Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        Slot& slot = slots_.emplace_back();
        by_address_[&slot.settings] = &slot;
        slot.in_use = true;
        return &slot.settings;
    }

    // A pointer the store never issued is ignored. The slot is only marked, not removed, so its
    // address keeps answering IsEnded.
    void Give(const IPMISessionSettings* settings) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = by_address_.find(settings);
        if (it != by_address_.end()) it->second->in_use = false;
    }

    // False for pointers the store never issued, such as settings the caller owns; true only for a
    // slot whose session gave it back.
    bool IsEnded(const IPMISessionSettings* settings) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = by_address_.find(settings);
        return it != by_address_.end() && !it->second->in_use;
    }

private:
    struct Slot {
        IPMISessionSettings settings{0, 0, 0, 0, 0, 0};
        bool in_use = false;
    };

    mutable std::mutex mutex_;
    // A deque keeps its elements where they are as it grows.
    std::deque<Slot> slots_;
    // The Slot pointers stay valid because slots_ is a deque that only grows at the back.
    std::map<const IPMISessionSettings*, Slot*> by_address_;
};

// Never destroyed: records may point into it until the process ends.
SessionSettingsStore& settings_store() {
    // Created on first use, which the language makes thread-safe for a function-local static, and
    // never deleted, so it still exists while other statics are destroyed.
    static auto* store = new SessionSettingsStore;
    return *store;
}

}  // namespace

// Deleter of KVTIPMISession::settings_: releasing or destroying a session marks its slot ended
// instead of freeing memory. unique_ptr never calls it with null.
void SessionSettingsReturn::operator()(IPMISessionSettings* settings) const {
    settings_store().Give(settings);
}

CKVTIPMICommandData::CKVTIPMICommandData(IPMIRequestRecord* record, bool secret)
    : record_(record), secret_(secret) {
    // With a null record, every accessor below does nothing and returns 0 or null.
    if (record_ == nullptr) return;
    std::memset(record_->response, 0, sizeof record_->response);
    // Sets PollingCommand and PollingByte to 0, which IsPollingRequired counts as polling
    // required, since only -1 turns polling off.
    if (record_->settings != nullptr) SetPolling(0, 0);
}

IPMISessionSettings* CKVTIPMICommandData::GetSettings() const {
    return record_ != nullptr ? record_->settings : nullptr;
}

void CKVTIPMICommandData::SetSettings(IPMISessionSettings* settings) {
    if (record_ != nullptr) record_->settings = settings;
}

uint32_t CKVTIPMICommandData::GetRequestLength() const {
    return record_ != nullptr ? record_->requestLength : 0;
}

uint32_t CKVTIPMICommandData::GetResponseLength() const {
    return record_ != nullptr ? record_->responseLength : 0;
}

void CKVTIPMICommandData::SetResponseLength(uint32_t length) {
    if (record_ != nullptr) record_->responseLength = length;
}

uint8_t* CKVTIPMICommandData::GetRequestBuffer() const {
    return record_ != nullptr ? record_->request : nullptr;
}

uint8_t* CKVTIPMICommandData::GetResponseByte(unsigned n) const {
    // n equal to kIPMIMaxResponseBytes or beyond would run past the response array, so it gives
    // null.
    return record_ != nullptr && n < kIPMIMaxResponseBytes ? &record_->response[n] : nullptr;
}

int CKVTIPMICommandData::GetPollingInterval() const {
    return GetSettings() != nullptr ? GetSettings()->PollingInterval : 0;
}

void CKVTIPMICommandData::SetPollingInterval(int value) {
    if (GetSettings() != nullptr) GetSettings()->PollingInterval = value;
}

int CKVTIPMICommandData::GetPollingCount() const {
    return GetSettings() != nullptr ? GetSettings()->PollingCount : 0;
}

void CKVTIPMICommandData::SetPollingCount(int value) {
    if (GetSettings() != nullptr) GetSettings()->PollingCount = value;
}

int CKVTIPMICommandData::GetRetryCount() const {
    return GetSettings() != nullptr ? GetSettings()->RetryCount : 0;
}

void CKVTIPMICommandData::SetRetryCount(int value) {
    if (GetSettings() != nullptr) GetSettings()->RetryCount = value;
}

int CKVTIPMICommandData::GetRetryInterval() const {
    return GetSettings() != nullptr ? GetSettings()->RetryInterval : 0;
}

void CKVTIPMICommandData::SetRetryInterval(int value) {
    if (GetSettings() != nullptr) GetSettings()->RetryInterval = value;
}

int CKVTIPMICommandData::GetPollingCommand() const {
    return GetSettings() != nullptr ? GetSettings()->PollingCommand : 0;
}

uint8_t CKVTIPMICommandData::GetPollingByte() const {
    return GetSettings() != nullptr ? GetSettings()->PollingByte : 0;
}

void CKVTIPMICommandData::SetPolling(int command, uint8_t byte) {
    if (GetSettings() == nullptr) return;
    GetSettings()->PollingCommand = command;
    GetSettings()->PollingByte = byte;
}

void CKVTIPMICommandData::SetRequestBufferData(const void* bytes, unsigned length) {
    if (record_ == nullptr) return;
    // Over-long input is logged and refused, leaving the record unchanged. A null `bytes` still
    // sets the length and keeps the old bytes; length 0 only clears the length.
    if (length > kIPMIMaxRequestBytes) {
        KVTIPMI_LOG(KVT_LOG_ERROR,
                    "CKVTIPMICommandData::SetRequestBufferData(), Requested Buffer length is "
                    "greater than Maximum Request length");
        return;
    }
    record_->requestLength = length;
    if (bytes != nullptr && length > 0) std::memcpy(record_->request, bytes, length);
}

void CKVTIPMICommandData::SetResponseBufferData(const void* bytes, unsigned length) {
    if (record_ == nullptr) return;
    if (length > kIPMIMaxResponseBytes) {
        KVTIPMI_LOG(KVT_LOG_ERROR,
                    "CKVTIPMICommandData::SetResponseBufferData(), Response length is greater "
                    "than Maximum Buffer length");
        return;
    }
    record_->responseLength = length;
    if (bytes != nullptr && length > 0) std::memcpy(record_->response, bytes, length);
}

bool CKVTIPMICommandData::IsPollingRequired() const {
    // Only -1 means no polling; 0, the value the constructor sets, means polling. Both paths log
    // at INFO on every call.
    if (GetPollingCommand() == -1) {
        KVTIPMI_LOG(KVT_LOG_INFO, " CKVTIPMICommandData::IsPollingRequired(), Polling is not required ");
        return false;
    }
    KVTIPMI_LOG(KVT_LOG_INFO, " CKVTIPMICommandData::IsPollingRequired(), Polling is required ");
    return true;
}

KVTIPMISession::KVTIPMISession() : settings_(settings_store().Take()) {}

bool KVTIPMISession::IsEndedSessionSettings(const IPMISessionSettings* settings) {
    // Null is never ended, and neither is settings memory the store did not issue.
    return settings != nullptr && settings_store().IsEnded(settings);
}

KVTIPMISession::~KVTIPMISession() = default;

bool KVTIPMISession::Initialize(const IPMISessionSettings* fallback) {
    KVTIPMI_LOG(KVT_LOG_INFO, "KVTIPMISession::Initialize() Entering");
    // A second call on an initialised session returns at once and ignores `fallback`.
    if (initialised_) return true;
    processor_.reset(IPMICommandProcessorCreator::Create());
    // A failed create leaves initialised_ false and the settings untouched, so a later Initialize
    // or ProcessCommand tries again.
    if (processor_ == nullptr) {
        KVTIPMI_LOG(KVT_LOG_INFO, "KVTIPMISession::Initialize() Leaving");
        return false;
    }
    const IPMISessionSettings defaults = KVTIPMISessionHandler::GetInstance()->GetDefaultSettings();
    // Only these four fields come from the handler; the polling command and byte keep the slot's
    // zeros unless `fallback` replaces them.
    settings_->PollingInterval = defaults.PollingInterval;
    settings_->PollingCount = defaults.PollingCount;
    settings_->RetryCount = defaults.RetryCount;
    settings_->RetryInterval = defaults.RetryInterval;
    if (GetKVTIPMIConfig().Initialize()) {
        ReadConfiguration();
    } else {
        KVTIPMI_LOG(KVT_LOG_INFO, "Config couldn't be initialized from configuration file");
        settings_from_file_ = false;
        // The whole struct is copied, so `fallback` overrides the defaults just set, polling
        // fields included.
        if (fallback != nullptr) *settings_ = *fallback;
    }
    initialised_ = true;
    KVTIPMI_LOG(KVT_LOG_INFO, "KVTIPMISession::Initialize() Leaving");
    return true;
}

bool KVTIPMISession::ReadConfiguration() {
    KVTIPMI_LOG(KVT_LOG_INFO, "KVTIPMISession::ReadConfiguration() Entering");
    KVTIPMIXMLConfig& config = GetKVTIPMIConfig();
    // One variable serves all four reads because each value is used only when its own read
    // returned true.
    int value = 0;
    // Both are used as unsigned counts: a negative one would in effect never end, so it counts
    // as absent.
    if (config.GetConfigInt(KVTString("RetryCount"), value) && value >= 0)
        settings_->RetryCount = value;
    // Unlike the retry values, the polling values are taken even when negative: a PollingCount of
    // -2 stays -2.
    if (config.GetConfigInt(KVTString("PollingInterval"), value))
        settings_->PollingInterval = value;
    if (config.GetConfigInt(KVTString("PollingCount"), value)) settings_->PollingCount = value;
    if (config.GetConfigInt(KVTString("RetryInterval"), value) && value >= 0)
        settings_->RetryInterval = value;
    // Set even when no key was present; this makes ProcessCommand override the settings a record
    // brings.
    settings_from_file_ = true;
    KVTIPMI_LOG(KVT_LOG_INFO, "KVTIPMISession::ReadConfiguration() Leaving");
    return true;
}

unsigned KVTIPMISession::ProcessCommand(CKVTIPMICommandData* command) {
    KVTIPMI_LOG(KVT_LOG_INFO, "KVTIPMISession::ProcessCommand() Entering");
    if (!initialised_) Initialize(nullptr);
    // A failed Initialize leaves processor_ null. settings_ is null after Release while
    // initialised_ stays true, so a released session refuses every command instead of initialising
    // again.
    if (processor_ == nullptr || settings_ == nullptr) {
        KVTIPMI_LOG(KVT_LOG_INFO, "KVTIPMISession::ProcessCommand() Leaving");
        return IPMI_STATUS_INVALID_PARAMETER;
    }
    // With file settings, the session's slot replaces whatever the record carries; otherwise the
    // record's own settings are kept unless absent. A record given the slot keeps pointing at it
    // after return, which IsEndedSessionSettings later checks.
    if (settings_from_file_ || command->GetSettings() == nullptr)
        command->SetSettings(settings_.get());
    const unsigned status = processor_->ExecuteCommand(command);
    KVTIPMI_LOG(KVT_LOG_INFO, "KVTIPMISession::ProcessCommand() Leaving");
    return status;
}

bool KVTIPMISession::Release() {
    KVTIPMI_LOG(KVT_LOG_INFO, "KVTIPMISession::Release() Entering");
    // After the processor is destroyed, settings_.reset() goes through SessionSettingsReturn and
    // marks the slot ended; initialised_ is not cleared.
    processor_.reset();
    settings_.reset();
    KVTIPMI_LOG(KVT_LOG_INFO, "KVTIPMISession::Release() Leaving");
    return true;
}

void KVTIPMISession::SetConfigFile(const KVTString& name) {
    KVTIPMI_LOG(KVT_LOG_INFO, "KVTIPMISession::SetConfigFile() Entering");
    // Only passes the name to the shared config object; this session's settings stay as they are
    // until configuration is read again.
    GetKVTIPMIConfig().SetConfigFile(name);
}
