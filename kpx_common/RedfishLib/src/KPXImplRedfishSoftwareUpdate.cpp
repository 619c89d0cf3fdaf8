/*
 * Installs a firmware package on the BMC over Redfish and follows the job it starts.
 * InstallPackageWithJobMessage learns the BMC's kind and generation and picks a road. A Trovik up
 * to 16G uploads with the inventory's ETag, posts an install request naming the uploaded image,
 * and follows its job. A YMB, or any BMC past 16G, pushes the file to the install address and
 * follows the task named in the answer's Location header. Both roads wait for readiness, retry
 * transfer failures up to three times, and stop early on a stop request.
 */
#include "KPXImplRedfishSoftwareUpdate.h"

#include <chrono>
#include <new>

#include "KPXImplRedfishSystemInfo.h"
#include "KPXUsbnicIPMIHelper.h"
#include "RedfishJson.h"
#include "RedfishUpdateCommon.h"
#include "platform.h"

namespace {

// This is the PATCH target for the push-URI apply time: a fixed path, not one of the stored
// addresses.
constexpr const char kUpdateService[] = "/redfish/v1/UpdateService";
// This counts attempts, not retries: three uploads at most, with a pause after each of the first
// two that fails in transfer.
constexpr int kUploadAttempts = 3;
constexpr int kTrovikRetryPauseSeconds = 10;
constexpr int kYmbRetryPauseSeconds = 5;
// As in the inventory listing, the counter goes from 10 down to 0, giving up to 11 GETs with a
// 10-second pause after each busy answer.
constexpr int kInventoryRetries = 10;
constexpr int kBusyPauseSeconds = 10;

bool isBusyStatus(int64_t status) {
    return status == 401 || status == 500 || status == 503;
}
// Codes from lowest through 0xDFFF count as transfer failures worth retrying. The Trovik road
// passes 0xC001 and the push road 0xC000, so a result of exactly 0xC000 is retried on the push
// road but ends the Trovik road as a refusal.
bool isTransferFailure(int code, int lowest) {
    return code >= lowest && code <= 0xDFFF;
}
int statusOf(const RedfishResponse& response) {
    return static_cast<int>(response.httpStatus);
}

// An upload the BMC answered with an error; the Trovik road logs the same text as the push road.
void logUploadRefused(int result) {
    KPX_DEBUG_LOG(
        "KPXImplRedfishSoftwareUpdate::InstallPackageYMB failed with HTTP error code "
        "(0xE000|error) : %d",
        result);
}

}  // namespace

KPXImplRedfishSoftwareUpdate::KPXImplRedfishSoftwareUpdate(const RedfishConnectionInfo& connection,
                                                           std::string inventoryURL,
                                                           std::string installURL,
                                                           std::string uploadURL,
                                                           std::string rollbackURL)
    : m_inventoryURL(std::move(inventoryURL)),
      m_installURL(std::move(installURL)),
      m_uploadURL(std::move(uploadURL)),
      m_rollbackURL(std::move(rollbackURL)),
      m_connection(connection) {
    // The copied record's kind is replaced by the member's starting value.
    // queryBMCTypeAndGeneration later writes a learned kind to both.
    m_connection.bmcType = m_eConnectedBMCType;
}

KPXImplRedfishSoftwareUpdate::~KPXImplRedfishSoftwareUpdate() = default;

void KPXImplRedfishSoftwareUpdate::sleepSeconds(int32_t seconds) {
    kp::sleep_for(std::chrono::seconds(seconds));
}

RedfishHeaderMap KPXImplRedfishSoftwareUpdate::jsonHeaders() const {
    // Authentication headers come first, then a JSON content type, for the install POST and the
    // apply-time PATCH.
    RedfishHeaderMap headers = buildRequestHeaders(m_connection.auth);
    headers["Content-Type"] = "application/json";
    return headers;
}

// ---- kind, generation and road ------------------------------------------------------------

int KPXImplRedfishSoftwareUpdate::queryBMCTypeAndGeneration() {
    // This uses the same lookup as the inventory: IPMI for bearer tokens, Redfish for basic auth,
    // nothing for other auth types. Only the IPMI path learns a kind.
    if (m_connection.auth.authType == REDFISH_AUTH_BEARER_TOKEN) {
        KPXUsbnicIPMIHelper* ipmi = KPXUsbnicIPMIHelper::GetInstance();
        int kind = m_eConnectedBMCType;
        if (ipmi == nullptr || ipmi->GetConnectedBMCType(kind) != 0) return RF_GENERAL_FAILURE;
        m_eConnectedBMCType = kind;
        // This keeps the record in step for the KPXImplRedfishSystemInfo objects that the
        // readiness waits build from m_connection.
        m_connection.bmcType = kind;
        if (ipmi->GetSystemGeneration() == -1) {
            KPX_DEBUG_LOG("Failed to retreive system generation type.");
            return RF_GENERAL_FAILURE;
        }
        // A generation request that never completed leaves -1 here: signed, that is the Trovik
        // road's side of the comparison.
        m_genType = ipmi->GenerationCode();
    } else if (m_connection.auth.authType == REDFISH_AUTH_BASIC) {
        m_genType = QueryRemoteSystemGeneration(m_connection);
    }
    return RF_SUCCESS;
}

int KPXImplRedfishSoftwareUpdate::InstallPackageWithJobMessage(
    const char* filePath, IKPXRedfishUpdateJobMessage** message) {
    // Clearing first means a failed kind query leaves no message from an earlier install for
    // LastUpdateJobMessage to return.
    ForgetLastJobMessage();
    if (queryBMCTypeAndGeneration() != RF_SUCCESS) {
        KPX_DEBUG_LOG("Failed to retreive BMC type");
        return RF_GENERAL_FAILURE;
    }
    KPX_DEBUG_LOG("m_eConnectedBMCType = [%d] m_genType = [%d]", m_eConnectedBMCType, m_genType);
    // A Trovik up to 16G takes the upload-then-install road, and only this road fills *message.
    // The copy is allocated with nothrow, so *message may be null; otherwise the caller owns it.
    if (m_eConnectedBMCType == BMC_TYPE_TROVIK && m_genType <= SYSTEM_GENERATION_16G) {
        const int result = InstallPackage(filePath);
        KPXRedfishUpdateJobMessage& last = LastUpdateJobMessage();
        if (message != nullptr) {
            *message = new (std::nothrow)
                KPXRedfishUpdateJobMessage(last.getMessage(), last.getMessageId());
        }
        KPX_DEBUG_LOG("Job Message: %s", last.getMessage().c_str());
        KPX_DEBUG_LOG("Job MessageId: %s", last.getMessageId().c_str());
        return result;
    }
    // A YMB of any generation, or any kind past 16G, takes the push road, which leaves *message
    // untouched. Any other kind at 16G or below fails.
    if (m_eConnectedBMCType == BMC_TYPE_YMB || m_genType > SYSTEM_GENERATION_16G) {
        return InstallPackageYMB(filePath);
    }
    return RF_GENERAL_FAILURE;
}

// ---- the Trovik road ----------------------------------------------------------------------

int KPXImplRedfishSoftwareUpdate::InstallPackage(const char* filePath) {
    KPX_DEBUG_LOG("InstallPackage start");
    ForgetLastJobMessage();
    RedfishResponse response;
    int result = RF_GENERAL_FAILURE;
    // Trace: transfer failures on attempts 1 and 2 with success on attempt 3 give two 10-second
    // pauses. A transfer failure on attempt 3 is returned as it is.
    for (int attempt = 1; attempt <= kUploadAttempts; ++attempt) {
        if (RedfishStopping("The upload")) {
            result = RF_GENERAL_FAILURE;
            break;
        }
        // The ready wait runs before every attempt and is not retried. Only RF_GENERAL_FAILURE
        // stops here, so another nonzero code from the wait lets the upload go on.
        if (waitTillTrovikReadyForJob() == RF_GENERAL_FAILURE) {
            KPX_DEBUG_LOG("Trovik not Ready Status: %d", RF_GENERAL_FAILURE);
            return RF_GENERAL_FAILURE;
        }
        result = uploadFileToServer(filePath, &response);
        if (isTransferFailure(result, 0xC001)) {
            KPX_DEBUG_LOG("Curl Error: (0xC000|error) : %d", result);
            if (attempt == kUploadAttempts) break;
            KPX_DEBUG_LOG("Sleep for 10 seconds and retry upload");
            sleepSeconds(kTrovikRetryPauseSeconds);
            continue;
        }
        // Any other error ends the loop at once with that code; only transfer failures are
        // retried.
        if (result != RF_SUCCESS) {
            logUploadRefused(result);
            break;
        }
        // The install request names the image by the upload answer's Location header. With no such
        // header the body is empty and is still posted.
        const std::string body = buildInstallPostData(response);
        RedfishResponse installResponse;
        result = installFirmware(body, &installResponse);
        // The job is followed only when the install POST succeeded, and its status becomes the
        // result.
        if (result == RF_SUCCESS) result = getJobStatus(getJobLocationURI(installResponse));
        KPX_DEBUG_LOG("HTTP Status: %d", statusOf(installResponse));
        break;
    }
    KPX_DEBUG_LOG("InstallPackage RetCode: %d", result);
    return result;
}

int KPXImplRedfishSoftwareUpdate::uploadFileToServer(const char* filePath,
                                                     RedfishResponse* response) {
    KPX_DEBUG_LOG("uploadFileToServer start");
    if (filePath == nullptr || response == nullptr) return RF_GENERAL_FAILURE;
    RedfishHeaderMap inventoryHeaders;
    // The inventory is fetched first for its ETag, which is sent as If-Match to make the upload
    // conditional. A missing ETag leaves that header's value empty.
    const int inventory = getInventoryHeader(inventoryHeaders);
    if (inventory != RF_SUCCESS) return inventory;
    RedfishHeaderMap headers = buildRequestHeaders(m_connection.auth);
    headers["If-Match"] = getEtagFromHeader(inventoryHeaders);
    const int result = FileUpload(buildRequest(m_connection, m_uploadURL, "", m_connection.auth),
                                  filePath, headers, response);
    KPX_DEBUG_LOG("uploadFileToServer retCode = %d, HttpStatus : %d", result, statusOf(*response));
    return result;
}

std::string KPXImplRedfishSoftwareUpdate::getEtagFromHeader(const RedfishHeaderMap& headers) {
    auto it = headers.find("ETag");
    std::string etag = it != headers.end() ? it->second : std::string();
    // Only whether an ETag was found is logged, never its value.
    KPX_DEBUG_LOG("Etag Data Found: %s", etag.empty() ? "False" : "True");
    return etag;
}

int KPXImplRedfishSoftwareUpdate::getInventoryHeader(RedfishHeaderMap& headers) {
    KPX_DEBUG_LOG("getInventoryHeader start");
    RedfishResponse response;
    const int result = getInventory(&response);
    // Headers are parsed only after a successful transfer; on failure headers stays empty and the
    // code is returned.
    if (result == RF_SUCCESS) ParseHeaderLines(response.headerText(), headers);
    KPX_DEBUG_LOG("getInventoryHeader retCode = %d, HttpStatus : %d , response=%s", result,
                  statusOf(response), response.bodyText().c_str());
    return result;
}

int KPXImplRedfishSoftwareUpdate::getInventory(RedfishResponse* response) {
    int result = RF_GENERAL_FAILURE;
    if (response != nullptr) response->bodyLimit = kRedfishCollectionAnswerLimit;
    for (int remaining = kInventoryRetries;; --remaining) {
        result = GetURL(m_connection, m_inventoryURL, m_connection.auth, response, true);
        // With a null response the status reads as -1, which is not busy, so only one GET is made.
        const int64_t status = response != nullptr ? response->httpStatus : -1;
        if (!isBusyStatus(status)) {
            KPX_DEBUG_LOG(" getInventory HTTP Status: %d", static_cast<int>(status));
            break;
        }
        KPX_DEBUG_LOG(" getInventory HTTP Status: %d, sleepSec = %d, retCount = %d",
                      static_cast<int>(status), kBusyPauseSeconds, remaining);
        if (RedfishStopping("The inventory query")) break;
        sleepSeconds(kBusyPauseSeconds);
        if (remaining <= 0) break;
    }
    return result;
}

// Builds {"SoftwareIdentityURIs":[location],"InstallUpon":"NextReboot"}. The result is empty when
// the Location header is missing or an allocation fails.
std::string KPXImplRedfishSoftwareUpdate::buildInstallPostData(const RedfishResponse& response) {
    RedfishHeaderMap headers;
    ParseHeaderLines(response.headerText(), headers);
    std::string body;
    auto location = headers.find("Location");
    if (location != headers.end()) {
        redfish_json::Document root(cJSON_CreateObject());
        cJSON* uris = cJSON_CreateArray();
        // Once added, uris belongs to root. If root failed, the orphan array is deleted here; if
        // uris failed, the Document frees root on its own.
        if (root && uris != nullptr) {
            cJSON_AddItemToArray(uris, cJSON_CreateString(location->second.c_str()));
            cJSON_AddItemToObject(root.get(), "SoftwareIdentityURIs", uris);
            cJSON_AddItemToObject(root.get(), "InstallUpon", cJSON_CreateString("NextReboot"));
            body = redfish_json::Printed(root.get());
        } else {
            cJSON_Delete(uris);
        }
    }
    KPX_DEBUG_LOG("PostData: %s", body.c_str());
    return body;
}

int KPXImplRedfishSoftwareUpdate::installFirmware(const std::string& body,
                                                  RedfishResponse* response) {
    KPX_DEBUG_LOG("installFirmware start");
    if (response == nullptr) return RF_GENERAL_FAILURE;
    // The body goes to the install address even when empty, and the response body is logged along
    // with the result.
    const int result = PostURL(buildRequest(m_connection, m_installURL, "", m_connection.auth),
                               body, jsonHeaders(), response);
    KPX_DEBUG_LOG("PostData : %s", body.c_str());
    KPX_DEBUG_LOG("installFirmware retCode = %d, HttpStatus : %d, response = %s", result,
                  statusOf(*response), response->bodyText().c_str());
    return result;
}

std::string KPXImplRedfishSoftwareUpdate::getJobLocationURI(const RedfishResponse& response,
                                                            bool* refused) {
    // *refused separates a Location that was present but rejected by AcceptedBmcPath from no
    // Location at all. Empty header text returns empty with *refused false.
    if (refused != nullptr) *refused = false;
    if (response.headerText().empty()) return std::string();
    RedfishHeaderMap headers;
    ParseHeaderLines(response.headerText(), headers);
    // Header names are case-insensitive: a "LOCATION" names the task as well.
    const std::string named = HeaderValue(headers, "Location");
    std::string location =
        named.empty() ? std::string()
                      : AcceptedBmcPath(named, "job location", BmcOrigin(m_connection));
    if (refused != nullptr) *refused = !named.empty() && location.empty();
    KPX_DEBUG_LOG("Job ID Location Data Found: %s, LocationURI = [%s]",
                  location.empty() ? "False" : "True", location.c_str());
    return location;
}

// ---- the push road --------------------------------------------------------------------------

int KPXImplRedfishSoftwareUpdate::InstallPackageYMB(const char* filePath) {
    ForgetLastJobMessage();
    RedfishResponse response;
    int result = RF_GENERAL_FAILURE;
    // This has the same three-attempt shape as InstallPackage, but with 5-second pauses and a
    // retry range starting at 0xC000.
    for (int attempt = 1; attempt <= kUploadAttempts; ++attempt) {
        if (RedfishStopping("The push upload")) {
            result = RF_GENERAL_FAILURE;
            break;
        }
        // Only a YMB or a Trovik has a wait. Any other kind keeps RF_GENERAL_FAILURE and returns
        // before uploading. Here any nonzero code from the wait stops the install, unlike the
        // Trovik road.
        int wait = RF_GENERAL_FAILURE;
        if (m_eConnectedBMCType == BMC_TYPE_YMB) wait = waitTillYMBReadyForJob();
        if (m_eConnectedBMCType == BMC_TYPE_TROVIK) wait = waitTillTrovikReadyForJob();
        if (wait != RF_SUCCESS) {
            KPX_DEBUG_LOG("BMC is not ready");
            return wait;
        }
        if (m_eConnectedBMCType == BMC_TYPE_YMB) {
            // For a YMB the apply time is PATCHed before every attempt, retries included, and a
            // PATCH failure returns at once.
            const int patched = setHttpPushUriApplyTime(true);
            if (patched != RF_SUCCESS) return patched;
        }
        // The push goes to the install address, not the upload address.
        result = uploadFileToServerYMB(filePath, &response);
        if (isTransferFailure(result, 0xC000)) {
            KPX_DEBUG_LOG(
                "KPXImplRedfishSoftwareUpdate::InstallPackageYMB failed with CURL error code "
                "(0xC000|error) : %d",
                result);
            if (attempt == kUploadAttempts) break;
            KPX_DEBUG_LOG("sleep for 5 seconds and retry upload");
            sleepSeconds(kYmbRetryPauseSeconds);
            continue;
        }
        if (result != RF_SUCCESS) {
            logUploadRefused(result);
            break;
        }
        std::string location = getJobLocationURI(response);
        // An answer without an acceptable Location ends in failure. A YMB follows its task
        // monitor. A Trovik's location may first be rewritten from monitor to task and is then
        // followed as a job.
        if (location.empty()) {
            result = RF_GENERAL_FAILURE;
        } else if (m_eConnectedBMCType == BMC_TYPE_YMB) {
            result = getTaskMonitorStatusYMB(location);
        } else {
            if (RewriteTaskMonitorToTask(location)) {
                KPX_DEBUG_LOG("locationURI == %s", location.c_str());
            }
            result = getJobStatus(location);
        }
        break;
    }
    KPX_DEBUG_LOG("Ended InstallPackageYMB() with error code as %d", result);
    return result;
}

int KPXImplRedfishSoftwareUpdate::uploadFileToServerYMB(const char* filePath,
                                                        RedfishResponse* response) {
    if (filePath == nullptr || response == nullptr) return RF_GENERAL_FAILURE;
    const int result = FileUploadPostData(
        buildRequest(m_connection, m_installURL, "", m_connection.auth), filePath,
        buildRequestHeaders(m_connection.auth), response, m_eConnectedBMCType);
    if (result != RF_SUCCESS) {
        KPX_DEBUG_LOG("uploadFileToServerYMB Failed : %d", result);
    } else {
        // The body is logged as received, but the header text is redacted first.
        KPX_DEBUG_LOG("uploadFileToServerYMB Response : %s", response->bodyText().c_str());
        KPX_DEBUG_LOG("uploadFileToServerYMB Header Response : %s",
                      RedactHeaderText(response->headerText()).c_str());
    }
    return result;
}

std::string KPXImplRedfishSoftwareUpdate::buildHttpPushUriOptions() {
    // Result:
    // {"HttpPushUriOptions":{"HttpPushUriApplyTime":{"ApplyTime":kRedfishApplyTimeOnReset}}}. If a
    // nested object cannot be made, the partial object is still printed; a failed root gives an
    // empty string.
    KPX_DEBUG_LOG("User input option for HTTPS URI: %s", kRedfishApplyTimeOnReset);
    redfish_json::Document root(cJSON_CreateObject());
    if (!root) return std::string();
    cJSON* options = cJSON_AddObjectToObject(root.get(), "HttpPushUriOptions");
    cJSON* applyTime =
        options != nullptr ? cJSON_AddObjectToObject(options, "HttpPushUriApplyTime") : nullptr;
    if (applyTime != nullptr) {
        cJSON_AddStringToObject(applyTime, "ApplyTime", kRedfishApplyTimeOnReset);
    }
    return redfish_json::Printed(root.get());
}

int KPXImplRedfishSoftwareUpdate::setHttpPushUriApplyTime(bool sendOptions) {
    // With sendOptions false the PATCH body is "{}". The HTTP status is only logged, and the
    // transfer result is returned.
    const std::string field = sendOptions ? buildHttpPushUriOptions() : std::string("{}");
    RedfishResponse response;
    const int result = PatchURL(buildRequest(m_connection, kUpdateService, "", m_connection.auth),
                                field, jsonHeaders(), &response);
    KPX_DEBUG_LOG("HTTP Status of URI option: %d", statusOf(response));
    KPX_DEBUG_LOG("patchField: %s", field.c_str());
    return result;
}

// ---- readiness ------------------------------------------------------------------------------

int KPXImplRedfishSoftwareUpdate::waitTillTrovikReadyForJob() {
    return waitForTrovik(false);
}
int KPXImplRedfishSoftwareUpdate::waitTillJVReadyForJob() {
    // This uses the same trovikReadyCheck gate as the Trovik wait but waits on the JV service.
    return waitForTrovik(true);
}

int KPXImplRedfishSoftwareUpdate::waitForTrovik(bool jvService) {
    const JobWaitStatusInfo* settings = m_connection.jobWaitStatus;
    // This passes at once unless the BMC is a Trovik whose settings ask for the ready check.
    // Otherwise the system info's own code is returned unchanged, so each caller decides which
    // codes stop it.
    if (m_eConnectedBMCType != BMC_TYPE_TROVIK || settings == nullptr ||
        !settings->trovikReadyCheck) {
        return RF_SUCCESS;
    }
    KPX_DEBUG_LOG("Setting the jobwaitstatusinfo to = %d", settings->maxReadyWaitSeconds);
    KPXImplRedfishSystemInfo info(m_connection);
    return jvService ? info.waitTillJVReady() : info.waitTillTrovikReady();
}

int KPXImplRedfishSoftwareUpdate::waitTillYMBReadyForJob() {
    const JobWaitStatusInfo* settings = m_connection.jobWaitStatus;
    // The gate is ymbReadyCheck, separate from the Trovik flag. A fresh KPXImplRedfishSystemInfo
    // is built from the current record on each call.
    if (m_eConnectedBMCType != BMC_TYPE_YMB || settings == nullptr || !settings->ymbReadyCheck) {
        return RF_SUCCESS;
    }
    KPX_DEBUG_LOG("Setting the YMB job waitstatus info to = %d", settings->maxReadyWaitSeconds);
    return KPXImplRedfishSystemInfo(m_connection).waitTillYMBReady();
}
