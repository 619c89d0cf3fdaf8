// The vocabulary every part of the Redfish client shares: result codes, the connection record
// with its authentication part and readiness-wait settings, the authentication interfaces, the
// apply-time texts, and two facts about the host.
#pragma once

#include <cstdint>
#include <string>

// Result codes: 16-bit values in an int, 0 for success.
enum RedfishResult : int {
    RF_SUCCESS = 0,
    RF_JOB_DONE_REBOOT_PENDING = 2,
    RF_JOB_DONE_AC_CYCLE_PENDING = 88,
    RF_GENERAL_FAILURE = 0xE000,
    RF_HTTP_LIBRARY_MISSING = 0xE001,
    RF_USB_LINK_IPMI_FAILED = 0xE002,
    RF_USB_LINK_SOCKET_FAILED = 0xE003,
    RF_ALLOCATION_FAILED = 0xE004,
    RF_SERVICE_RESOURCE_MISSING = 0xE005,
    RF_JSON_INVALID = 0xE006,
    RF_JOB_QUERY_FAILED = 0xE007,
    RF_JOB_NOT_COMPLETE = 0xE008,
    RF_JOB_FAILED = 0xE009,
    RF_NOT_INITIALIZED = 0xE00A,
    RF_INVALID_PARAMETER = 0xE00B,
    RF_JOB_SCHEDULED = 0xE00D,
    RF_BMC_NOT_BACK_AFTER_RESET = 0xE00E,
    RF_IPMI_CHANNEL_FAILED = 0xE00F,
    RF_OAUTH_NOT_SUPPORTED = 0xE010,
    RF_JOB_DELETE_FAILED = 0xE011,
};
// Transfer failures carry the HTTP library's code under 0xC000; an answer outside 200-299
// carries its status under 0xE000 (a 404 gives 0xE194).
inline constexpr int kRedfishTransferFailureBase = 0xC000;
inline constexpr int kRedfishHttpFailureBase = 0xE000;

enum RedfishRequestType : int {
    REDFISH_REQUEST_GET = 1,
    REDFISH_REQUEST_POST = 2,
    REDFISH_REQUEST_FILE_UPLOAD = 3,
    REDFISH_REQUEST_FILE_UPLOAD_POST_DATA = 4,
};

enum RedfishAuthType : int32_t {
    REDFISH_AUTH_BEARER_TOKEN = 0,
    REDFISH_AUTH_BASIC = 1,
};

// Common root of the two authentication interfaces, so that a connection record can point to
// either and the transfer layer picks the one its authentication type names.
class IKPXRedfishAuthMethod {
public:
    virtual ~IKPXRedfishAuthMethod() = default;

protected:
    IKPXRedfishAuthMethod() = default;
    IKPXRedfishAuthMethod(const IKPXRedfishAuthMethod&) = default;
    IKPXRedfishAuthMethod& operator=(const IKPXRedfishAuthMethod&) = default;
};

class IKPXRedfishOAuthMethod : public IKPXRedfishAuthMethod {
public:
    // A bearer token for one request; empty when none could be had.
    virtual std::string getToken() = 0;
};

class IKPXRedfishBasicAuthMethod : public IKPXRedfishAuthMethod {
public:
    virtual std::string getUserName() = 0;
    virtual std::string getPassword() = 0;
};

// Readiness and job-wait settings; the values are those a request operation gives them.
struct JobWaitStatusInfo {
    bool trovikReadyCheck = true;
    int32_t maxReadyWaitSeconds = 720;
    int32_t readyPollIntervalSeconds = 30;
    int32_t jobMaxWait = 1800;
    int32_t jobPollInterval = 10;
    // Job wait mode: 1 accepts a task reported as "starting" as begun.
    int32_t acceptTaskStarting = 1;
    bool ymbReadyCheck = true;
};

// The authentication part of a connection record. The object is not owned.
struct RedfishAuthInfo {
    int32_t authType = REDFISH_AUTH_BEARER_TOKEN;
    IKPXRedfishAuthMethod* authObject = nullptr;
};

// Names the BMC and how to authenticate. A copy shares the authentication object and the
// readiness-wait record with the record it was copied from and owns neither.
struct RedfishConnectionInfo {
    int32_t addressFamily = 2;  // AF_INET or AF_INET6 (10): brackets in the URL
    int64_t port = 0;
    std::string host;           // the BMC's address on the link, without brackets
    RedfishAuthInfo auth;
    JobWaitStatusInfo* jobWaitStatus = nullptr;
    int32_t bmcType = 0;        // 1 Trovik, 2 OpenBMC-based YMB, 0 unknown
};

// Values of "@Redfish.OperationApplyTime" in update requests.
inline constexpr const char kRedfishApplyTimeOnReset[] = "OnReset";
inline constexpr const char kRedfishApplyTimeImmediate[] = "Immediate";

// True when the system name is "VMkernel" in any case. Decided by the first call for the whole
// process; an unknown name counts as false.
bool IsVMkernel();

// Resolves the record's host (any family, TCP) and stores AF_INET or AF_INET6 in it. False for
// an empty or unresolvable host or another family; otherwise whether the record carries an
// authentication object.
bool ResolveHostAddressFamily(RedfishConnectionInfo& connection);
