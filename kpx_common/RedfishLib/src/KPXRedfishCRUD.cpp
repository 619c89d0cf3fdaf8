/*
 * Runs each Redfish request type through the shared request helpers, logs the outcome, and
 * supplies credentials for the two authentication kinds. Each executeRequest returns the helper's
 * result code unchanged and leaves the HTTP status in the caller's response record. The GET, POST
 * and plain upload variants allow a null response in their logging; the post-data upload refuses
 * one.
 */
#include "KPXRedfishCRUD.h"

#include "KPXUsbnicIPMIHelper.h"
#include "RedfishUtils.h"

namespace {

// Set as Content-Type only on the POST request.
constexpr const char kJsonContentType[] = "application/json";

// Status of the answer for a log line: -1 when nothing answered.
int statusOf(const RedfishResponse* response) {
    return response != nullptr ? static_cast<int>(response->httpStatus) : -1;
}

// Empty when nothing answered, so the POST log line still has a string to print.
std::string bodyOf(const RedfishResponse* response) {
    return response != nullptr ? response->bodyText() : std::string();
}

}  // namespace

void KPXRedfishRequestTexts::setParameters(const std::string& uri, const std::string& postData,
                                           const std::string& filePath) {
    m_uri = uri;
    m_postData = postData;
    m_filePath = filePath;
}

int KPXRedfishGETURI::executeRequest(RedfishConnectionInfo& connection,
                                     RedfishResponse* response) {
    int code = GetURL(connection, m_uri, connection.auth, response, true);
    int status = statusOf(response);
    // The log judges success only by the HTTP status: 204 logs as success, while 404 or a missing
    // response (-1) logs as failed. The returned code is GetURL's.
    if (status >= 200 && status <= 299) {
        KPX_DEBUG_LOG(" GET URI Success HTTP Status: %d", status);
    } else {
        KPX_DEBUG_LOG(" GET URI Failed Status: %d", status);
    }
    return code;
}

int KPXRedfishPOSTURI::executeRequest(RedfishConnectionInfo& connection,
                                      RedfishResponse* response) {
    RedfishHeaderMap headers = buildRequestHeaders(connection.auth);
    // Added after the headers built from the auth record.
    headers["Content-Type"] = kJsonContentType;
    // The third argument is empty; the post data goes to PostURL separately.
    RedfishRequestInfo request = buildRequest(connection, m_uri, std::string(), connection.auth);
    int code = PostURL(request, m_postData, headers, response);
    KPX_DEBUG_LOG("PostData : %s", m_postData.c_str());
    KPX_DEBUG_LOG("installFirmware retCode = %d, HttpStatus : %d, response = %s", code,
                  statusOf(response), bodyOf(response).c_str());
    return code;
}

int KPXRedfishFileUpload::executeRequest(RedfishConnectionInfo& connection,
                                         RedfishResponse* response) {
    RedfishHeaderMap headers = buildRequestHeaders(connection.auth);
    RedfishRequestInfo request = buildRequest(connection, m_uri, std::string(), connection.auth);
    // Only the file path is sent; this type does not use the post data.
    int code = FileUpload(request, m_filePath, headers, response);
    KPX_DEBUG_LOG("uploadFileToServer retCode = %d, HttpStatus : %d", code, statusOf(response));
    return code;
}

int KPXRedfishFileUploadForPostData::executeRequest(RedfishConnectionInfo& connection,
                                                    RedfishResponse* response) {
    // Refused up front because the logging below reads the response body and header directly.
    if (response == nullptr) return RF_GENERAL_FAILURE;
    RedfishHeaderMap headers = buildRequestHeaders(connection.auth);
    RedfishRequestInfo request = buildRequest(connection, m_uri, std::string(), connection.auth);
    // Empty post data picks the plain file push; otherwise the file and the post data go together.
    int code = m_postData.empty()
                   ? FileUploadPostData(request, m_filePath, headers, response, 1)
                   : FileUploadWithPostData(request, m_filePath, m_postData, headers, response);
    KPX_DEBUG_LOG("KPXRedfishFileUploadForPost Response : %s", response->bodyText().c_str());
    KPX_DEBUG_LOG("KPXRedfishFileUploadForPost Header Response : %s",
                  RedactHeaderText(response->headerText()).c_str());
    return code;
}

// The helper pointer is held, not owned; a null one makes getToken return an empty token.
KPXImplRedfishOAuthMethod::KPXImplRedfishOAuthMethod(KPXUsbnicIPMIHelper* ipmi) : m_ipmi(ipmi) {}

KPXImplRedfishOAuthMethod::~KPXImplRedfishOAuthMethod() = default;

std::string KPXImplRedfishOAuthMethod::getToken() {
    return m_ipmi != nullptr ? m_ipmi->GetOAuthToken() : std::string();
}

// Both credentials are moved in and returned as copies on each call.
KPXImplRedfishBasicAuthMethod::KPXImplRedfishBasicAuthMethod(std::string userName,
                                                             std::string password)
    : m_userName(std::move(userName)), m_password(std::move(password)) {}

KPXImplRedfishBasicAuthMethod::~KPXImplRedfishBasicAuthMethod() = default;

std::string KPXImplRedfishBasicAuthMethod::getUserName() { return m_userName; }
std::string KPXImplRedfishBasicAuthMethod::getPassword() { return m_password; }
