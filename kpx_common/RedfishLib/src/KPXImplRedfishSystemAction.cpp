/*
 * Sends two Redfish requests around a firmware update, using the connection copied at
 * construction. The first POSTs a forced restart to the system's reset action. The second walks
 * the Trovik job queue, reads each listed job and deletes those whose JobType is FirmwareUpdate.
 */
#include "KPXImplRedfishSystemAction.h"

#include "KPXCurlCommon.h"
#include "RedfishJson.h"
#include "RedfishUpdateCommon.h"
#include "RedfishUtils.h"

namespace {

constexpr const char kResetAction[] =
    "/redfish/v1/Systems/System.Embedded.1/Actions/ComputerSystem.Reset";
constexpr const char kJobQueue[] = "/redfish/v1/Managers/Trovik.Embedded.1/Jobs";

}  // namespace

KPXImplRedfishSystemAction::KPXImplRedfishSystemAction(const RedfishConnectionInfo& connection) {
    m_connection.addressFamily = connection.addressFamily;
    m_connection.port = connection.port;
    m_connection.host = connection.host;
    m_connection.auth = connection.auth;
}

KPXImplRedfishSystemAction::~KPXImplRedfishSystemAction() = default;

// Builds {"ResetType":"ForceRestart"}. When the JSON object cannot be created the body is an empty
// string, and resetHost still sends its POST with it.
std::string KPXImplRedfishSystemAction::buildResetPostData() {
    redfish_json::Document root(cJSON_CreateObject());
    if (!root) return std::string();
    cJSON_AddStringToObject(root.get(), "ResetType", "ForceRestart");
    return redfish_json::Printed(root.get());
}

int KPXImplRedfishSystemAction::resetHost() {
    RedfishHeaderMap headers = buildRequestHeaders(m_connection.auth);
    headers["Content-Type"] = "application/json";
    RedfishResponse response;
    return PostURL(buildRequest(m_connection, kResetAction, "", m_connection.auth),
                   buildResetPostData(), headers, &response);
}

// An empty host fails at once without a request. A failed GET of the queue returns the GET's code
// and deletes nothing.
int KPXImplRedfishSystemAction::clearFirmwareJobs() {
    if (m_connection.host.empty()) return RF_GENERAL_FAILURE;
    RedfishResponse response;
    response.bodyLimit = kRedfishCollectionAnswerLimit;
    int result = GetURL(m_connection, kJobQueue, m_connection.auth, &response, true);
    if (result == RF_SUCCESS) {
        KPX_DEBUG_LOG("HTTP Status: %d", static_cast<int>(response.httpStatus));
        result = deleteFirmwareJobs(response.bodyText());
    }
    KPX_DEBUG_LOG("Ret code = %d", result);
    return result;
}

// A list that is not JSON, or that has no Members, deletes nothing and returns 0.
int KPXImplRedfishSystemAction::deleteFirmwareJobs(const std::string& jobList) {
    int result = RF_SUCCESS;
    redfish_json::Document root = redfish_json::Parse(jobList);
    const cJSON* members = cJSON_GetObjectItem(root.get(), "Members");
    const int count = members != nullptr ? cJSON_GetArraySize(members) : 0;
    for (int i = 0; i < count; ++i) {
        const std::string address = AcceptedBmcPath(
            GetJsonItemAsString(cJSON_GetArrayItem(members, i), "@odata.id"), "job");
        // A member whose @odata.id AcceptedBmcPath turns into an empty address is skipped without
        // affecting the result.
        if (address.empty()) continue;
        RedfishResponse job;
        if (GetURL(m_connection, address, m_connection.auth, &job, true) != RF_SUCCESS) continue;
        redfish_json::Document parsed = redfish_json::Parse(job.bodyText());
        // A job that cannot be read, is not JSON or has another JobType is skipped and does not
        // make the result a failure.
        if (!parsed || GetJsonItemAsString(parsed.get(), "JobType") != "FirmwareUpdate") continue;
        RedfishResponse deleted;
        // A failed DELETE marks the result but the loop goes on, so later jobs are still deleted.
        if (DeleteURL(buildRequest(m_connection, address, "", m_connection.auth),
                      buildRequestHeaders(m_connection.auth), &deleted) != RF_SUCCESS) {
            KPX_DEBUG_LOG("Could not delete Job URL: %s", address.c_str());
            result = RF_JOB_DELETE_FAILED;
        }
    }
    return result;
}
