// HTTPS transfers to the BMC over the run-time-loaded HTTP library: loading, request building,
// the GET with retry cycles, the single-shot verbs and the uploads. One process-wide mutex
// serialises every transfer. Once the run is asked to stop (stop_latch.h) no transfer starts
// (each answers 0xC000 | CURLE_ABORTED_BY_CALLBACK), a transfer in flight is aborted within
// about a second, and no retry pauses.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "CurlBindings.h"
#include "RedfishCommon.h"
#include "RedfishUtils.h"

// Where the BMC's certificate is anchored. Both paths empty: the system trust store. Set either
// and only what is set is trusted. With `expected_name` the URL names the BMC by that name
// (which its certificate must carry) and the name is mapped to the link address, never looked
// up. Verification of chain and name is always on.
struct RedfishTlsSettings {
    std::string ca_file;
    std::string ca_dir;  // searched by subject-hash names ("<hash>.0")
    std::optional<std::string> expected_name;
};

// Bounds of one transfer, so a BMC that accepts and never answers, or answers a byte now and
// then, cannot hang the run while it holds the transfer mutex.
struct RedfishTimeouts {
    std::chrono::seconds connect{30};  // TCP connect and TLS handshake
    long low_speed_bytes = 1;          // abort when slower than this many bytes per second...
    std::chrono::seconds low_speed_time{60};  // ...for this long
    // The whole of one request, answer included; 0 for no bound beyond the two above.
    std::chrono::seconds total{300};
    // An upload gets `total` plus the time its file takes at this rate (bytes per second), so a
    // large image over a slow link still goes through while a trickling answer still ends.
    long upload_floor_bytes_per_second = 128 * 1024;
};

// Redirects a GET follows, each only to a path on the same BMC; the next one is the answer.
inline constexpr int kRedfishRedirectHops = 3;

// How the transfers restrict the protocols they (and their redirects) may use: the text options
// of libcurl 7.85 and later, or the bit masks older libraries know. Decided when the library is
// loaded; a text option the library refuses falls back to the bit mask on the spot.
enum class CurlProtocolForm { Text, Bitmask };
CurlProtocolForm currentProtocolForm();
// Libraries from this version on know the text options.
inline constexpr unsigned kCurlProtocolTextVersion = 0x075500;

// Process-wide transfer settings; the library set-up refuses changes while initialised.
RedfishTlsSettings currentTlsSettings();
RedfishTimeouts currentTimeouts();
// `given`: a caller chose the anchor, so the set-up does not read the administrator's file.
void storeTlsSettings(RedfishTlsSettings settings, bool given = true);
bool tlsSettingsGiven();
void storeTimeouts(RedfishTimeouts timeouts);
// "the system trust store", "the CA file <path>", ... as the log lines name the anchor.
std::string DescribeTrustAnchor(const RedfishTlsSettings& tls);

// "https://<host part>:<port>": scheme and authority of every request to the connection's BMC.
std::string BmcOrigin(const RedfishConnectionInfo& connection);

struct RedfishRequestInfo {
    std::string url;   // empty when the request was refused (unsafe path)
    int64_t port = 0;
    std::string body;
    bool basicAuth = false;
    std::string userName;
    std::string password;
    // "name:port:address" when the URL names the BMC by its expected name; empty otherwise.
    std::string resolve;
};

// Caps of one answer's body, each fitted to what a BMC sends for the kind of resource asked
// for, so that an answer's text and the tree read from it (redfish_json::Parse) stay small
// whatever a BMC sends. A longer answer is refused: kRedfishAnswerTooLarge, one line in the
// debug log, and a GET does not ask again.
//   readiness: the JV status answer and the Manager resource a readiness poll reads (a few
//     hundred bytes, a few KiB);
//   resource: one resource, the default (a task, a job, an inventory entry, a service, the
//     attribute answer, which holds a few thousand attributes when a BMC ignores "$select");
//   collection: a collection read whole (the firmware inventory, expanded on some BMCs, and
//     the job queue).
inline constexpr size_t kRedfishReadinessAnswerLimit = 256u << 10;
inline constexpr size_t kRedfishResourceAnswerLimit = 1u << 20;
inline constexpr size_t kRedfishCollectionAnswerLimit = 4u << 20;
inline constexpr size_t kRedfishHeaderLimit = 1u << 20;
inline constexpr int kRedfishAnswerTooLarge = kRedfishTransferFailureBase | CURLE_FILESIZE_EXCEEDED;

// Filled by a transfer. Buffers stay absent until an answer arrives.
struct RedfishResponse {
    std::unique_ptr<std::string> header;
    std::unique_ptr<std::string> body;
    int64_t httpStatus = -1;
    // Set by the caller before the transfer: the longest body taken.
    size_t bodyLimit = kRedfishResourceAnswerLimit;

    std::string headerText() const { return header ? *header : std::string(); }
    std::string bodyText() const { return body ? *body : std::string(); }
    void ReleaseBuffers() {
        header.reset();
        body.reset();
    }
};

// Multipart-push flag: chosen by the update-service query, read by FileUploadPostData.
bool IsMultipartPushEnabled();
void SetMultipartPushEnabled(bool enabled);

// Loading: 0 or 0xE001.
int loadCurlLibrary();
std::string findCurlLibrary();
std::string ReadCommandOutput(const std::string& command);

RedfishRequestInfo buildRequest(const RedfishConnectionInfo& connection, const std::string& path,
                                const std::string& body, const RedfishAuthInfo& auth);
RedfishHeaderMap buildRequestHeaders(const RedfishAuthInfo& auth);

// Where the body callback appends: the text, its cap, and whether an answer went past it.
struct RedfishBodySink {
    std::string* text = nullptr;
    size_t limit = kRedfishResourceAnswerLimit;
    bool exceeded = false;
};

// One attempt's resources.
struct CurlTransferContext {
    CURL* handle = nullptr;
    curl_slist* headerList = nullptr;
    curl_slist* resolveList = nullptr;
    curl_httppost* form = nullptr;
    int result = 0;
    std::unique_ptr<std::string> body;
    std::unique_ptr<std::string> header;
    RedfishBodySink bodySink;
};

curl_slist* buildHeaderList(CURL* handle, const RedfishHeaderMap& headers);
void initCurlHandle(CurlTransferContext& context, const RedfishRequestInfo& request,
                    size_t bodyLimit);
void finishCurlRequest(CurlTransferContext& context, RedfishResponse* response);
int ConvertHTTPStatus(int64_t httpStatus);
int ConvertCurlError(int curlCode);

// `sink` is a RedfishBodySink.
size_t writeBodyCallback(char* data, size_t size, size_t count, void* sink);
size_t writeHeaderCallback(char* data, size_t size, size_t count, void* buffer);
size_t readFileCallback(char* buffer, size_t size, size_t count, void* file);

int GetURL(const RedfishConnectionInfo& connection, const std::string& path,
           const RedfishAuthInfo& auth, RedfishResponse* response, bool retry);
// One attempt of the GET (a redirect on the same BMC still followed), with no retry and no
// pause: for a probe whose caller keeps its own deadline. The result as GetURL gives it.
int GetURLOnce(const RedfishConnectionInfo& connection, const std::string& path,
               const RedfishAuthInfo& auth, RedfishResponse* response);
int PostURL(const RedfishRequestInfo& request, const std::string& json,
            const RedfishHeaderMap& headers, RedfishResponse* response);
int PatchURL(const RedfishRequestInfo& request, const std::string& json,
             const RedfishHeaderMap& headers, RedfishResponse* response);
int DeleteURL(const RedfishRequestInfo& request, const RedfishHeaderMap& headers,
              RedfishResponse* response);
int FileUpload(const RedfishRequestInfo& request, const std::string& filePath,
               const RedfishHeaderMap& headers, RedfishResponse* response);
int FileUploadWithPostData(const RedfishRequestInfo& request, const std::string& filePath,
                           const std::string& parameters, const RedfishHeaderMap& headers,
                           RedfishResponse* response);
int FileUploadForRollback(const RedfishRequestInfo& request, const std::string& filePath,
                          const std::string& parameters, const RedfishHeaderMap& headers,
                          RedfishResponse* response);
// Parameters kind: 1 composeUpdateParameters, 2 composeTrovikUpdateParameters, else none.
int FileUploadPostData(const RedfishRequestInfo& request, const std::string& filePath,
                       const RedfishHeaderMap& headers, RedfishResponse* response,
                       int parametersKind);

std::string composeUpdateParameters();
std::string composeTrovikUpdateParameters();
