// A calling thread's IPMI session: one command processor with its open device and the
// session's settings. Used only by its own thread; takes no lock.
#pragma once

#include <cstdint>
#include <memory>

#include "IPMIRequestRecord.h"
#include "KVTIPMIConfig.h"
#include "KVTString.h"

// The caller's record for the time of one request.
class CKVTIPMICommandData {
public:
    // Clears the record's response bytes and, when it carries settings, their polling command
    // and byte. A secret request's answer never reaches the log.
    explicit CKVTIPMICommandData(IPMIRequestRecord* record, bool secret = false);
    virtual ~CKVTIPMICommandData() = default;
    CKVTIPMICommandData(const CKVTIPMICommandData&) = delete;
    CKVTIPMICommandData& operator=(const CKVTIPMICommandData&) = delete;

    IPMIRequestRecord* GetRecord() const { return record_; }
    bool IsSecret() const { return secret_; }

    IPMISessionSettings* GetSettings() const;
    void SetSettings(IPMISessionSettings* settings);
    uint32_t GetRequestLength() const;
    uint32_t GetResponseLength() const;
    void SetResponseLength(uint32_t length);
    uint8_t* GetRequestBuffer() const;
    // Address of response byte n; null past the record's 255 bytes.
    uint8_t* GetResponseByte(unsigned n) const;

    // Through the record's settings; 0 (and no change) without settings.
    int GetPollingInterval() const;
    void SetPollingInterval(int value);
    int GetPollingCount() const;
    void SetPollingCount(int value);
    int GetRetryCount() const;
    void SetRetryCount(int value);
    int GetRetryInterval() const;
    void SetRetryInterval(int value);
    int GetPollingCommand() const;
    uint8_t GetPollingByte() const;
    void SetPolling(int command, uint8_t byte);

    // Below 256 bytes: sets the length and copies `bytes` when given; otherwise no change.
    void SetRequestBufferData(const void* bytes, unsigned length);
    void SetResponseBufferData(const void* bytes, unsigned length);
    // True unless the polling command is -1.
    bool IsPollingRequired() const;

private:
    IPMIRequestRecord* record_;
    bool secret_;
};

class IIPMICommandProcessor;

// Gives a session's settings record back to the library's store (see KVTIPMISession).
struct SessionSettingsReturn {
    void operator()(IPMISessionSettings* settings) const;
};

// A record sent without settings comes back pointing at its session's settings, and callers may
// send it again. So a session's settings come from storage that is never handed back to the
// heap: such a pointer stays valid after the session ended, and the library can tell that it
// belongs to no session any more.
class KVTIPMISession {
public:
    KVTIPMISession();
    virtual ~KVTIPMISession();
    KVTIPMISession(const KVTIPMISession&) = delete;
    KVTIPMISession& operator=(const KVTIPMISession&) = delete;

    // Opens the device and takes the settings: the handler's defaults, then the settings file's
    // values, or `fallback` when there is no file. True when ready; a failure leaves the
    // session as it was, to be tried again.
    bool Initialize(const IPMISessionSettings* fallback);
    unsigned ProcessCommand(CKVTIPMICommandData* command);
    // Closes the device and frees the settings; true.
    bool Release();
    void SetConfigFile(const KVTString& name);
    bool ReadConfiguration();

    bool IsInitialized() const { return initialised_; }
    bool SettingsFromFile() const { return settings_from_file_; }
    // Null after Release.
    const IPMISessionSettings* GetSettings() const { return settings_.get(); }
    // True when `settings` are those of a session that has ended (no later session ever takes
    // them): a record carrying them must not be sent.
    static bool IsEndedSessionSettings(const IPMISessionSettings* settings);

private:
    std::unique_ptr<IIPMICommandProcessor> processor_;
    bool initialised_ = false;
    bool settings_from_file_ = false;
    std::unique_ptr<IPMISessionSettings, SessionSettingsReturn> settings_;
};
