// One open IPMI device and the exchange with the BMC's system interface.
#pragma once

#include "KVTIPMISession.h"

class IIPMICommandProcessor {
public:
    virtual ~IIPMICommandProcessor() = default;
    // The status of the request; the last answer stays in the record.
    virtual unsigned ExecuteCommand(CKVTIPMICommandData* command) = 0;
    // 0 when a device opened, else 320.
    virtual unsigned Init() = 0;

protected:
    IIPMICommandProcessor() = default;
    IIPMICommandProcessor(const IIPMICommandProcessor&) = default;
    IIPMICommandProcessor& operator=(const IIPMICommandProcessor&) = default;
};

class IPMIProcessor : public IIPMICommandProcessor {
public:
    IPMIProcessor() = default;
    ~IPMIProcessor() override;
    IPMIProcessor(const IPMIProcessor&) = delete;
    IPMIProcessor& operator=(const IPMIProcessor&) = delete;

    // Five passes over "/dev/ipmi0", "/dev/ipmi/0" and "/dev/ipmidev/0", a second apart; one
    // pass once the run is asked to stop (kp::stop_requested).
    unsigned Init() override;
    // Sends again while the BMC answers a retryable completion code, within RetryCount sends;
    // not again once the run is asked to stop.
    unsigned ExecuteCommand(CKVTIPMICommandData* command) override;
    // One send and up to RetryCount receive attempts for its answer, each waiting up to 20 s.
    // Once the run is asked to stop there is no further attempt, and the wait in progress ends
    // at once; a request sent after the stop (one that undoes) waits within the undo budget
    // (kp::take_undo_pause).
    unsigned Process(CKVTIPMICommandData* command);
    void Release();
    // One log entry with the request bytes and the response bytes as they stand.
    static void LogIPMIResponse(const CKVTIPMICommandData* command);

    int GetFileDescriptor() const { return fd_; }

private:
    int fd_ = 0;
};

class IPMICommandProcessorCreator {
public:
    // A processor whose device is open, or null; the caller owns it.
    static IIPMICommandProcessor* Create();
};
