/*
 * Reads a BMC's state over Redfish on the copied connection: BMC readiness, the JV service's
 * status, the system ID, the Trovik firmware version and the server generation. Each query GETs or
 * POSTs one resource and hands the body to a matching parser. The parsers return a newly allocated
 * record, which the query passes out through its pointer argument only on success, for the caller
 * to delete. The three waits share waitUntilReady, which repeats the readiness or JV query with
 * pauses from the caller's wait settings. The generation query retries some answers and keeps the
 * last decoded generation in m_generation.
 */
#include "KPXImplRedfishSystemInfo.h"

#include <cjson/cJSON.h>

#include <chrono>
#include <memory>

#include "KPXCurlCommon.h"
#include "RedfishJson.h"
#include "RedfishUtils.h"
#include "platform.h"

namespace {

constexpr const char kBmcPath[] = "/redfish/v1/Managers/bmc";
constexpr const char kJVServicePath[] =
    "/redfish/v1/Managers/Trovik.Embedded.1/Oem/Vesk/VeskJVService/Actions/"
    "VeskJVService.GetRemoteServicesAPIStatus";
constexpr const char kSystemPath[] = "/redfish/v1/Systems/System.Embedded.1";
constexpr const char kTrovikPath[] = "/redfish/v1/Managers/Trovik.Embedded.1";
constexpr const char kGenerationPath[] =
    "/redfish/v1/Systems/System.Embedded.1/Oem/Vesk/VeskSystem/System.Embedded.1";
constexpr int kGenerationRetries = 3;
constexpr int kGenerationPauseSeconds = 10;

using Json = redfish_json::Document;
using redfish_json::Member;
using redfish_json::Parse;
using redfish_json::Printed;

// The HTTP status narrowed to int for logging and for the retry comparison.
int statusOf(const RedfishResponse& response) { return static_cast<int>(response.httpStatus); }

}  // namespace

KPXImplRedfishJVAttribute::KPXImplRedfishJVAttribute(std::string systemID, std::string jvStatus,
                                                     std::string status)
    : m_systemID(std::move(systemID)), m_jvStatus(std::move(jvStatus)), m_status(std::move(status)) {}

KPXImplRedfishTrovikInfo::KPXImplRedfishTrovikInfo(std::string firmwareVersion)
    : m_firmwareVersion(std::move(firmwareVersion)) {}

KPXImplRedfishSystemInfo::KPXImplRedfishSystemInfo(const RedfishConnectionInfo& connection)
    : m_connection(connection) {}

KPXImplRedfishSystemInfo::~KPXImplRedfishSystemInfo() = default;

// ---- waits ------------------------------------------------------------------------------------

struct KPXImplRedfishSystemInfo::Wait {
    // Selects the check that waitUntilReady repeats: BMCReady from the BMC resource for Ymb, the
    // JV service's Status for Trovik, and its JVStatus for JV.
    enum class Kind { Trovik, Ymb, JV } kind;
};

int KPXImplRedfishSystemInfo::waitTillTrovikReady() { return waitUntilReady({Wait::Kind::Trovik}); }
int KPXImplRedfishSystemInfo::waitTillYMBReady() { return waitUntilReady({Wait::Kind::Ymb}); }
int KPXImplRedfishSystemInfo::waitTillJVReady() { return waitUntilReady({Wait::Kind::JV}); }

int KPXImplRedfishSystemInfo::waitUntilReady(const Wait& wait) {
    using Kind = Wait::Kind;
    const Kind kind = wait.kind;
    if (kind == Kind::Trovik) KPX_DEBUG_LOG("waitTillTrovikReady start");
    if (kind == Kind::Ymb) KPX_DEBUG_LOG("waitTillYMBReady start");
    if (kind == Kind::JV) KPX_DEBUG_LOG("waitTillJVReady start");
    JobWaitStatusInfo* settings = m_connection.jobWaitStatus;
    // Without wait settings every wait reports success at once and never asks the BMC; the Trovik
    // kind logs the JV message here too.
    if (settings == nullptr) {
        if (kind == Kind::Ymb) {
            KPX_DEBUG_LOG("BMC Ready object is NULL");
        } else {
            KPX_DEBUG_LOG("JV Ready object is NULL");
        }
        return RF_SUCCESS;
    }
    // The Ymb wait is switched by ymbReadyCheck, while the Trovik and JV waits both use
    // trovikReadyCheck; a disabled check counts as ready.
    if (kind == Kind::Ymb ? !settings->ymbReadyCheck : !settings->trovikReadyCheck) {
        if (kind == Kind::Ymb) {
            KPX_DEBUG_LOG("BMC Ready check is false.");
        } else {
            KPX_DEBUG_LOG("JV Ready check is false.");
        }
        return RF_SUCCESS;
    }
    int total = 0;
    for (;;) {
        // Checked before every query, so a stop request ends the wait with a failure even before
        // the first attempt.
        if (RedfishStopping("The wait for the BMC")) return RF_GENERAL_FAILURE;
        if (kind == Kind::Ymb) {
            if (getBMCReady() == RF_SUCCESS) return RF_SUCCESS;
        } else {
            IKPXRedfishJVAttributeInfo* raw = nullptr;
            const int result = sendQuerytoRedfishJVService(&raw);
            // Owns the record so it is freed on every pass, matched or not; raw stays null when
            // the query fails, because the query writes it only on success.
            std::unique_ptr<IKPXRedfishJVAttributeInfo> attribute(raw);
            if (result == RF_SUCCESS && attribute) {
                // Trovik needs Status to be "Ready" and JV needs JVStatus to be "Ready"; the other
                // field is ignored.
                if (kind == Kind::Trovik && attribute->getStatus() == "Ready") {
                    KPX_DEBUG_LOG("waitTillTrovik is : %s", attribute->getStatus().c_str());
                    return RF_SUCCESS;
                }
                if (kind == Kind::JV && attribute->getJVStatus() == "Ready") {
                    KPX_DEBUG_LOG("waitTillJVReady JV is ready to : %s",
                                  attribute->getJVStatus().c_str());
                    return RF_SUCCESS;
                }
            }
        }
        // Read again for every pause: the caller may change it while waiting.
        const int interval = settings->readyPollIntervalSeconds;
        // No pause, no waiting: without one the total would never pass the maximum.
        if (interval <= 0) return RF_GENERAL_FAILURE;
        kp::sleep_for(std::chrono::seconds(interval));
        // total counts only the pauses, not the time the requests take.
        total += interval;
        const int maximum = settings->maxReadyWaitSeconds;
        if (kind == Kind::Trovik) {
            KPX_DEBUG_LOG("waitTillTrovik is not ready. Waiting for %d havingwith max wait time %d",
                          total, maximum);
        } else if (kind == Kind::Ymb) {
            KPX_DEBUG_LOG("waitTillBMC is not ready. Waiting for %d havingwith max wait time %d",
                          total, maximum);
        } else {
            KPX_DEBUG_LOG(
                "waitTillJVReady JV is not ready. Waiting for %d havingwith max wait time %d",
                total, maximum);
        }
        // The maximum is read again on each pass. Example: with an interval of 10 and a maximum of
        // 30, queries run after 0, 10, 20 and 30 seconds of pauses. The failure comes after a
        // fourth pause brings total to 40.
        if (total > maximum) return RF_GENERAL_FAILURE;
    }
}

// ---- queries ----------------------------------------------------------------------------------

int KPXImplRedfishSystemInfo::getResource(const char* path, std::string& body, size_t bodyLimit) {
    // Fills body even when the GET fails, logs the status only when httpStatus is not negative,
    // and returns the GET's code.
    RedfishResponse response;
    response.bodyLimit = bodyLimit;
    const int result = GetURL(m_connection, path, m_connection.auth, &response, true);
    if (response.httpStatus >= 0) KPX_DEBUG_LOG("HTTP Status: %d", statusOf(response));
    body = response.bodyText();
    return result;
}

// A body that is not JSON gives RF_JSON_INVALID. A missing Oem.Vesk object, or any BMCReady text
// other than "Ready" or "true", gives RF_GENERAL_FAILURE.
int KPXImplRedfishSystemInfo::parseBMCReadyResponse(const std::string& body) {
    Json root = Parse(body);
    if (!root) return RF_JSON_INVALID;
    const cJSON* vesk = Member(root.get(), {"Oem", "Vesk"});
    int result = RF_GENERAL_FAILURE;
    if (vesk != nullptr) {
        const std::string ready = GetJsonItemAsString(vesk, "BMCReady");
        if (ready == "Ready" || ready == "true") {
            KPX_DEBUG_LOG("BMCReady is %s", ready.c_str());
            result = RF_SUCCESS;
        }
        KPX_DEBUG_LOG("BMC Oem Attr Resp = %s", Printed(vesk).c_str());
    }
    return result;
}

int KPXImplRedfishSystemInfo::getBMCReady() {
    // An empty host fails before any request, and a failed GET skips parsing and returns its own
    // code; querySystemID and queryTrovikFirmwareVersion follow the same steps.
    if (m_connection.host.empty()) return RF_GENERAL_FAILURE;
    std::string body;
    int result = getResource(kBmcPath, body, kRedfishReadinessAnswerLimit);
    if (result == RF_SUCCESS) result = parseBMCReadyResponse(body);
    KPX_DEBUG_LOG("Ret code = %d", result);
    return result;
}

// Returns null only for a body that is not JSON. Otherwise it returns a new record with an empty
// system ID and the top-level JVStatus and Status as read.
IKPXRedfishJVAttributeInfo* KPXImplRedfishSystemInfo::parseJVStatusResponse(
    const std::string& body) {
    Json root = Parse(body);
    if (!root) return nullptr;
    std::string jvStatus = GetJsonItemAsString(root.get(), "JVStatus");
    std::string status = GetJsonItemAsString(root.get(), "Status");
    KPX_DEBUG_LOG(" Status = %s, Jv Status JSON = %s", status.c_str(), Printed(root.get()).c_str());
    return new KPXImplRedfishJVAttribute(std::string(), std::move(jvStatus), std::move(status));
}

int KPXImplRedfishSystemInfo::sendQuerytoRedfishJVService(IKPXRedfishJVAttributeInfo** attribute) {
    KPX_DEBUG_LOG("sendQuerytoRedfishJVService start");
    if (attribute == nullptr) return RF_INVALID_PARAMETER;
    if (m_connection.host.empty()) return RF_GENERAL_FAILURE;
    RedfishRequestInfo request = buildRequest(m_connection, kJVServicePath, "", m_connection.auth);
    RedfishHeaderMap headers = buildRequestHeaders(m_connection.auth);
    headers["Content-Type"] = "application/json";
    RedfishResponse response;
    response.bodyLimit = kRedfishReadinessAnswerLimit;
    int result = RF_GENERAL_FAILURE;
    // The action takes an empty JSON object as its body. If that object cannot be created, no
    // request is sent and the result stays RF_GENERAL_FAILURE.
    Json empty(cJSON_CreateObject());
    if (empty) {
        const std::string body = Printed(empty.get());
        result = PostURL(request, body, headers, &response);
        if (result == RF_SUCCESS) {
            KPX_DEBUG_LOG("PostData: %s", body.c_str());
            // *attribute is written only when parsing succeeds, so callers start it at null, as
            // waitUntilReady does.
            IKPXRedfishJVAttributeInfo* parsed = parseJVStatusResponse(response.bodyText());
            if (parsed == nullptr) {
                result = RF_JSON_INVALID;
            } else {
                *attribute = parsed;
            }
        }
    }
    KPX_DEBUG_LOG("sendQuerytoRedfishJVService HTTP_Status = %d , Ret code = %d",
                  statusOf(response), result);
    return result;
}

// SystemID sits under Oem.Vesk.VeskSystem and is passed through FormatHex4. When that object is
// missing the record still comes back with an empty ID, so only a non-JSON body yields null.
IKPXRedfishJVAttributeInfo* KPXImplRedfishSystemInfo::parseSystemIDResponse(
    const std::string& body) {
    Json root = Parse(body);
    if (!root) return nullptr;
    const cJSON* system = Member(root.get(), {"Oem", "Vesk", "VeskSystem"});
    std::string id = system != nullptr ? FormatHex4(GetJsonItemAsString(system, "SystemID"))
                                       : std::string();
    KPX_DEBUG_LOG("Redfish Jv Attr Resp = %s", Printed(root.get()).c_str());
    return new KPXImplRedfishJVAttribute(std::move(id), std::string(), std::string());
}

int KPXImplRedfishSystemInfo::querySystemID(IKPXRedfishJVAttributeInfo** attribute) {
    if (attribute == nullptr) return RF_INVALID_PARAMETER;
    if (m_connection.host.empty()) return RF_GENERAL_FAILURE;
    std::string body;
    int result = getResource(kSystemPath, body, kRedfishResourceAnswerLimit);
    if (result == RF_SUCCESS) {
        IKPXRedfishJVAttributeInfo* parsed = parseSystemIDResponse(body);
        if (parsed == nullptr) {
            result = RF_JSON_INVALID;
        } else {
            *attribute = parsed;
        }
    }
    KPX_DEBUG_LOG("Ret code = %d", result);
    return result;
}

IKPXRedfishTrovikInfo* KPXImplRedfishSystemInfo::parseFirmwareVersionResponse(
    const std::string& body) {
    Json root = Parse(body);
    if (!root) return nullptr;
    std::string version = GetJsonItemAsString(root.get(), "FirmwareVersion");
    KPX_DEBUG_LOG(" TrovikServiceQueryResponse = %s", Printed(root.get()).c_str());
    return new KPXImplRedfishTrovikInfo(std::move(version));
}

// Same steps as querySystemID, on the Trovik manager resource and its top-level FirmwareVersion.
int KPXImplRedfishSystemInfo::queryTrovikFirmwareVersion(IKPXRedfishTrovikInfo** info) {
    if (info == nullptr) return RF_INVALID_PARAMETER;
    if (m_connection.host.empty()) return RF_GENERAL_FAILURE;
    std::string body;
    int result = getResource(kTrovikPath, body, kRedfishResourceAnswerLimit);
    if (result == RF_SUCCESS) {
        IKPXRedfishTrovikInfo* parsed = parseFirmwareVersionResponse(body);
        if (parsed == nullptr) {
            result = RF_JSON_INVALID;
        } else {
            *info = parsed;
        }
    }
    KPX_DEBUG_LOG("Ret code = %d", result);
    return result;
}

// The record carries only the system ID; the JV statuses come from sendQuerytoRedfishJVService.
int KPXImplRedfishSystemInfo::getJVAttribute(IKPXRedfishJVAttributeInfo** attribute) {
    return querySystemID(attribute);
}

int KPXImplRedfishSystemInfo::getTrovikInfo(IKPXRedfishTrovikInfo** info) {
    return queryTrovikFirmwareVersion(info);
}

int KPXImplRedfishSystemInfo::QuerytoRedfishServiceSystemGeneration() {
    if (m_connection.host.empty()) {
        KPX_DEBUG_LOG("IP Address Invalid");
        return RF_GENERAL_FAILURE;
    }
    // Only statuses 500, 503 and 401 are retried; any other status ends the loop. Each retried
    // answer is followed by a 10 s pause before the count is checked. So a BMC that keeps
    // answering 503 gets four GETs and four pauses, about 40 s, before the loop gives up.
    int retries = kGenerationRetries;
    std::string body;
    for (;;) {
        RedfishResponse response;
        const int result = GetURL(m_connection, kGenerationPath, m_connection.auth, &response, true);
        body = response.bodyText();
        const int status = statusOf(response);
        if (status != 500 && status != 503 && status != 401) {
            KPX_DEBUG_LOG(
                " QuerytoRedfishServiceSystemGeneration HTTP Status: %d, RetryCount=%d, retcode=%d",
                status, retries, result);
            break;
        }
        KPX_DEBUG_LOG(" QuerytoRedfishServiceSystemGeneration HTTP Status: %d, RetryCount = %d, "
                      "sleepSec = %d, retCode=%d",
                      status, retries, kGenerationPauseSeconds, result);
        // A stop request ends the retries without the pause; the last answer's body is still
        // parsed.
        if (RedfishStopping("The generation query")) break;
        kp::sleep_for(std::chrono::seconds(kGenerationPauseSeconds));
        if (retries <= 0) break;
        --retries;
    }
    // The body of the last attempt is parsed whatever its status or code, so an error body gives 0
    // or the generation kept from before.
    return parseServiceQueryResponseForRemoteSystemGeneration(body);
}

int KPXImplRedfishSystemInfo::parseServiceQueryResponseForRemoteSystemGeneration(
    const std::string& body) {
    // An empty body returns 0 and leaves m_generation untouched. A body that is not JSON, or that
    // has no SystemGeneration text, returns m_generation as it stands.
    if (body.empty()) return 0;
    Json root = Parse(body);
    if (root) {
        const std::string generation = GetJsonItemAsString(root.get(), "SystemGeneration");
        if (!generation.empty()) {
            struct Mark {
                const char* text;
                int code;
            };
            // The first mark found anywhere in the text wins, checked from 13G upward: text
            // containing "15G" gives 4. Text with none of the marks, such as "12G", resets the
            // generation to 0.
            static constexpr Mark kMarks[] = {{"13G", 2}, {"14G", 3}, {"15G", 4}, {"16G", 5},
                                              {"17G", 6}};
            m_generation = 0;
            for (const Mark& m : kMarks) {
                if (generation.find(m.text) != std::string::npos) {
                    m_generation = m.code;
                    break;
                }
            }
        }
    }
    KPX_DEBUG_LOG("parseServiceQueryResponseForRemoteSystemGeneration response = %s",
                  Printed(root.get()).c_str());
    return m_generation;
}
