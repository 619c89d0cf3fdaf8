// The IPMI library's settings record and the optional settings file "KVTIPMIConfig.xml" in the
// current folder. The file is looked for at each session start until it has been parsed once;
// from then on the parsed document serves the rest of the process.
#pragma once

#include <libxml/tree.h>

#include <cstdint>
#include <mutex>

#include "KVTString.h"

struct IPMISessionSettings {
    int PollingInterval = 60;  // carried only
    int PollingCount = 5;      // carried only
    // Receive attempts per send, and the budget of sends for retryable completion codes.
    int RetryCount = 5;
    // Milliseconds between attempts.
    int RetryInterval = 50;
    // -1: no polling; carried only.
    int PollingCommand = 0;
    uint8_t PollingByte = 0;
};

class IKVTIPMIConfiguration {
public:
    virtual bool Initialize() = 0;
    virtual bool GetConfigInt(const KVTString& key, int& value) = 0;
    virtual void SetConfigFile(const KVTString& name) = 0;
    virtual ~IKVTIPMIConfiguration() = default;
    virtual bool FreeDocument() = 0;

protected:
    IKVTIPMIConfiguration() = default;
    IKVTIPMIConfiguration(const IKVTIPMIConfiguration&) = default;
    IKVTIPMIConfiguration& operator=(const IKVTIPMIConfiguration&) = default;
};

// Every operation runs under the object's own mutex, so two sessions starting at once parse the
// file at most once and see one document.
class KVTIPMIXMLConfig : public IKVTIPMIConfiguration {
public:
    explicit KVTIPMIXMLConfig(const KVTString& file_name);
    ~KVTIPMIXMLConfig() override;
    KVTIPMIXMLConfig(const KVTIPMIXMLConfig&) = delete;
    KVTIPMIXMLConfig& operator=(const KVTIPMIXMLConfig&) = delete;

    // True once the file was found and parsed; a failure is tried again at the next call.
    bool Initialize() override;
    // The first child of the settings element named `key`: its text read as strtol does, in
    // base 10. False, `value` untouched, when there is no such child or no settings element.
    bool GetConfigInt(const KVTString& key, int& value) override;
    // Replaces the file name; an earlier successful read stays.
    void SetConfigFile(const KVTString& name) override;
    // Frees the document; the next Initialize reads the file again.
    bool FreeDocument() override;
    // Under the root, the first child with name="Default", and under that the first child
    // with name="Default"; null when either is missing.
    xmlNodePtr GetDefaultConfigNode();

private:
    bool InitializeLocked();
    xmlNodePtr DefaultNodeLocked();

    std::mutex mutex_;
    KVTString file_name_;
    bool initialised_ = false;
    xmlDocPtr document_ = nullptr;
    xmlNodePtr default_node_ = nullptr;
};

// The process-wide object for "KVTIPMIConfig.xml"; never destroyed.
KVTIPMIXMLConfig& GetKVTIPMIConfig();
