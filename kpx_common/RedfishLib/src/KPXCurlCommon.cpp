/*
 * Carries every Redfish HTTP request to the BMC through the HTTP library that is bound at run
 * time. loadCurlLibrary fills the function table; each verb then builds a request with
 * buildRequest and buildRequestHeaders, runs it through runAttempt, and turns the outcome into the
 * program's result codes. runAttempt makes a handle with initCurlHandle, which applies the shared
 * TLS settings and time-outs under full verification, then lets the verb add its own options,
 * performs the transfer and hands the buffers over in finishCurlRequest. One process-wide mutex
 * serializes all transfers. GETs add retry cycles and same-BMC redirects, while uploads add a
 * multipart form or a raw file body.
 */
#include "KPXCurlCommon.h"

#include <cjson/cJSON.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <functional>
#include <mutex>
#include <new>
#include <optional>

#include "PlatformImpl.h"
#include "RedfishLib_testing.h"
#include "RedfishTrustSettings.h"
#include "platform.h"
#include "stop_latch.h"

namespace {

// Lists the loader cache's libcurl entries; findCurlLibrary takes the first word of this output as
// the library name.
constexpr const char kCurlLookupCommand[] = "ldconfig -p | grep libcurl.so";
// The library path used when IsVMkernel answers true, passed through kp::system_path in place of
// the lookup command.
constexpr const char kEsxiCurlLibrary[] = "/lib64/libcurl.so.4";
// kRetryPause is what gets slept; kRetryPauseSeconds is the same pause as a plain number, used
// only for GetURL's log line.
constexpr std::chrono::seconds kRetryPause{10};
constexpr int kRetryPauseSeconds = 10;
// Attempts per cycle in getCycle and cycles per GetURL call; with retry on, one GET makes at most
// 11 × 3 = 33 attempts.
constexpr int kAttemptsPerCycle = 3;
constexpr int kCycleLimit = 11;
constexpr const char kOctetStream[] = "application/octet-stream";
constexpr const char kJson[] = "application/json";

// Pairs a function-table id with the exported symbol that loadCurlLibrary looks up for it.
struct CurlName {
    int id;
    const char* symbol;
};
// Has one entry for each id from 0 to 9, so a load that finds every symbol fills the whole table.
constexpr CurlName kCurlNames[] = {
    {CURL_FN_EASY_INIT, "curl_easy_init"},       {CURL_FN_EASY_SETOPT, "curl_easy_setopt"},
    {CURL_FN_EASY_PERFORM, "curl_easy_perform"}, {CURL_FN_EASY_CLEANUP, "curl_easy_cleanup"},
    {CURL_FN_SLIST_APPEND, "curl_slist_append"}, {CURL_FN_SLIST_FREE_ALL, "curl_slist_free_all"},
    {CURL_FN_EASY_GETINFO, "curl_easy_getinfo"}, {CURL_FN_FORMADD, "curl_formadd"},
    {CURL_FN_FORMFREE, "curl_formfree"},         {CURL_FN_VERSION_INFO, "curl_version_info"},
};

// Serializes every transfer of every verb. It is made on the heap and never deleted, so it stays
// usable while other statics are torn down at exit.
std::mutex& transferMutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

// Holds the TLS settings and time-outs that each new handle copies. They have their own mutex,
// separate from transferMutex, so storing them never waits for a running transfer; tlsGiven
// records the flag passed to storeTlsSettings.
struct TransferSettings {
    std::mutex mutex;
    RedfishTlsSettings tls;
    bool tlsGiven = false;
    RedfishTimeouts timeouts;
};

TransferSettings& transferSettings() {
    static TransferSettings* settings = new TransferSettings;
    return *settings;
}

// Written by the loader under the library mutex, before any transfer.
std::atomic<CurlProtocolForm>& protocolForm() {
    static std::atomic<CurlProtocolForm> form{CurlProtocolForm::Text};
    return form;
}

// False by default, in which case FileUploadPostData pushes the file as a raw body instead of a
// multipart form.
std::atomic<bool>& multipartPush() {
    static std::atomic<bool> flag{false};
    return flag;
}

// The handle of the loaded library; it is stored by loadCurlLibrary even when the load fails, and
// then it is null.
void*& curlLibraryHandle() {
    static void* handle = nullptr;
    return handle;
}

// The HTTP statuses for which GetURL pauses and runs another whole cycle.
bool isRetriedStatus(int64_t status) {
    return status == 401 || status == 404 || status == 500 || status == 503;
}

// Appends either all `count` items or none, keeping the buffer at or under `limit` bytes; any
// return other than size*count makes the library end the transfer. Example: limit 1000, buffer
// holding 990, 20 bytes arriving: 20 > 10, so 0 is returned and nothing is appended.
size_t appendCapped(char* data, size_t size, size_t count, void* buffer, size_t limit) {
    if (buffer == nullptr) return 0;
    auto* text = static_cast<std::string*>(buffer);
    // Checks the count against limit/size before multiplying, so size*count cannot wrap around and
    // slip under the limit.
    if (size != 0 && count > limit / size) return 0;
    size_t bytes = size * count;
    // std::min keeps the remaining room from underflowing when the buffer already holds more than
    // `limit`.
    if (bytes > limit - std::min(limit, text->size())) return 0;
    text->append(data, bytes);
    return bytes;
}

// Used on the loader lookup output to drop the tab and line break around the library name.
std::string withoutWhiteSpace(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (!std::isspace(static_cast<unsigned char>(c))) out.push_back(c);
    }
    return out;
}

std::string bracketed(const std::string& address) {
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

// Limits the protocols of the transfer (`redirects`: of any redirect; else of the transfer
// itself) to HTTPS, with plain HTTP too when `plainToo`. False when the library refused both
// forms: the transfer must not run then.
bool restrictProtocols(CURL* handle, bool redirects, bool plainToo) {
    // With the text form, a library that reports the text option as unknown falls back to the bit
    // mask below; any other refusal ends here as false.
    if (protocolForm().load() == CurlProtocolForm::Text) {
        const CURLcode text =
            curlSetString(handle, redirects ? CURLOPT_REDIR_PROTOCOLS_STR : CURLOPT_PROTOCOLS_STR,
                          plainToo ? "http,https" : "https");
        if (text != CURLE_UNKNOWN_OPTION) return text == CURLE_OK;
    }
    // The bit-mask form, used directly when the loader chose it for an older library.
    const long mask = plainToo ? long{CURLPROTO_HTTP | CURLPROTO_HTTPS} : long{CURLPROTO_HTTPS};
    return curlSetLong(handle, redirects ? CURLOPT_REDIR_PROTOCOLS : CURLOPT_PROTOCOLS, mask) ==
           CURLE_OK;
}

// The anchors, verification, protocols and bounds of every handle; false when the library
// refused one of them, so that no transfer runs with less than full verification.
bool setSecurityOptions(CURL* handle, const RedfishTlsSettings& tls, const RedfishTimeouts& t) {
    // The library would otherwise take a proxy from the environment (https_proxy, all_proxy)
    // and hand it the BMC's token or credentials: every transfer goes straight to the BMC.
    bool ok = curlSetLong(handle, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
              curlSetLong(handle, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
              curlSetString(handle, CURLOPT_PROXY, "") == CURLE_OK &&
              curlSetString(handle, CURLOPT_NOPROXY, "*") == CURLE_OK;
    // When either anchor is set, both options are written, with the unset one as null; for
    // example, setting only ca_dir gives CAINFO null and CAPATH ca_dir.
    if (!tls.ca_file.empty() || !tls.ca_dir.empty()) {
        // Null switches the built-in default off, so only the configured anchor is trusted.
        ok = ok &&
             curlSetString(handle, CURLOPT_CAINFO,
                           tls.ca_file.empty() ? nullptr : tls.ca_file.c_str()) == CURLE_OK &&
             curlSetString(handle, CURLOPT_CAPATH,
                           tls.ca_dir.empty() ? nullptr : tls.ca_dir.c_str()) == CURLE_OK;
    }
    // Only redirect protocols are limited here, to HTTPS alone, and FOLLOWLOCATION off leaves
    // redirects to getAttempt. NOSIGNAL stops the library from using signals for its time-outs,
    // which a threaded process needs. A total of 0 leaves the transfer with no overall bound.
    ok = ok && restrictProtocols(handle, true, false) &&
         curlSetLong(handle, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
         curlSetLong(handle, CURLOPT_TIMEOUT, static_cast<long>(t.total.count())) == CURLE_OK &&
         curlSetLong(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
         curlSetLong(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(t.connect.count())) ==
             CURLE_OK &&
         curlSetLong(handle, CURLOPT_LOW_SPEED_LIMIT, t.low_speed_bytes) == CURLE_OK &&
         curlSetLong(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(t.low_speed_time.count())) ==
             CURLE_OK;
    return ok;
}

// A transfer in flight when the run is asked to stop ends within about a second: the library
// calls this as the transfer goes on, and about once a second while nothing moves.
int abortOnStop(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A non-zero result makes the library end the transfer with CURLE_ABORTED_BY_CALLBACK.
    return kp::stop_requested() ? 1 : 0;
}

// Without the progress function a transfer still ends within its own bounds.
void abortTransferOnStop(CURL* handle) {
    // The library calls the progress function only while NOPROGRESS is 0, so both options are
    // needed for the stop to reach a running transfer.
    if (curlSetXferInfo(handle, abortOnStop) != CURLE_OK ||
        curlSetLong(handle, CURLOPT_NOPROGRESS, 0L) != CURLE_OK) {
        KPX_DEBUG_LOG("The HTTP library takes no progress function: a stop waits for the "
                      "transfer's own time-outs");
    }
}

// The BMC's certificate did not verify: say against what, and where an administrator names
// another anchor.
void logVerificationFailure(int result) {
    // Only these three codes mean the certificate failed to verify; any other result logs nothing
    // here.
    if (result != CURLE_PEER_FAILED_VERIFICATION && result != CURLE_SSL_CACERT_BADFILE &&
        result != CURLE_SSL_ISSUER_ERROR) {
        return;
    }
    KPX_DEBUG_LOG(
        "The BMC's certificate did not verify against %s (HTTP library code %d); the BMC's CA "
        "file or folder and its certificate's name are set in %s",
        DescribeTrustAnchor(currentTlsSettings()).c_str(), result, kBmcTrustSettingsPath);
}

// One attempt of any verb: handle, header lines, the verb's own options, transfer, hand-over.
// Answers the transfer result, or 0xE000 when no handle could be made or the verb's options were
// refused (nothing was sent then). Once the run is asked to stop no request goes out: the
// attempt answers as a transfer the stop aborted.
int runAttempt(const RedfishRequestInfo& request, const RedfishHeaderMap& headers,
               RedfishResponse* response,
               const std::function<bool(CurlTransferContext&)>& verbOptions) {
    // Checked before any handle is made, so a stopping run opens no connection at all.
    if (kp::stop_requested()) {
        KPX_DEBUG_LOG("Not sent, the run is stopping: %s", request.url.c_str());
        return CURLE_ABORTED_BY_CALLBACK;
    }
    CurlTransferContext context;
    // Without a response, the body is capped at kRedfishResourceAnswerLimit.
    const size_t bodyLimit =
        response != nullptr ? response->bodyLimit : kRedfishResourceAnswerLimit;
    initCurlHandle(context, request, bodyLimit);
    // When it fails, initCurlHandle has already released both buffers and left the handle null, so
    // there is nothing to free here.
    if (context.handle == nullptr) return RF_GENERAL_FAILURE;
    context.headerList = buildHeaderList(context.handle, headers);
    // A refused verb option skips the transfer, but finishCurlRequest below still frees the
    // handle, the lists and any form the verb attached.
    if (verbOptions && !verbOptions(context)) {
        context.result = RF_GENERAL_FAILURE;
    } else {
        // A result of 0 means only that the transfer ran; the HTTP status may still be an error
        // and is judged later.
        context.result = static_cast<int>(curlEasyPerform(context.handle));
        logVerificationFailure(context.result);
        // Refused by its announced length before it came, or cut where it passed the cap.
        if (context.bodySink.exceeded || context.result == CURLE_FILESIZE_EXCEEDED) {
            context.result = CURLE_FILESIZE_EXCEEDED;
            KPX_DEBUG_LOG(
                "The BMC's answer is longer than the %zu bytes this request takes: "
                "refused",
                bodyLimit);
        }
    }
    // Reached on every path once a handle exists; buffers move to `response` only on a result of
    // 0, and every resource is freed.
    finishCurlRequest(context, response);
    return context.result;
}

// A non-zero transfer result wins over any status. On 0 the status decides: 204 gives RF_SUCCESS,
// while 404 gives kRedfishHttpFailureBase | 404. The response is dereferenced, so callers check it
// first.
int verbResult(int workerResult, const RedfishResponse* response) {
    if (workerResult != 0) return ConvertCurlError(workerResult);
    return ConvertHTTPStatus(response->httpStatus);
}

// The frame of the single-shot verbs: checks, the verb's line, one attempt under the transfer
// mutex, the result.
int singleShot(const char* verb, const RedfishRequestInfo& request, RedfishResponse* response,
               const std::function<int()>& worker) {
    // Both checks run before the mutex is taken; an empty URL is how buildRequest marks a path it
    // refused.
    if (response == nullptr) {
        KPX_DEBUG_LOG("HTTPResponse handle is NULL");
        return RF_GENERAL_FAILURE;
    }
    if (request.url.empty()) {
        KPX_DEBUG_LOG("%s refused: the request has no safe BMC path", verb);
        return RF_GENERAL_FAILURE;
    }
    KPX_DEBUG_LOG("%s: %s", verb, request.url.c_str());
    int result;
    {
        // The mutex is held only around the worker, so the result is converted after it is
        // released.
        std::lock_guard<std::mutex> lock(transferMutex());
        result = worker();
    }
    return verbResult(result, response);
}

// An upload whose file cannot be read sends nothing: the size of a readable regular file, or
// nothing.
std::optional<off_t> readableFileSize(const std::string& path) {
    // O_NONBLOCK keeps the open of a FIFO or device from waiting; such a file then fails the
    // regular-file check below.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    // The size comes from the same open descriptor that passed the check.
    return regular ? std::optional<off_t>(st.st_size) : std::nullopt;
}

// A true result means the caller must send nothing; the reason has already been logged here.
bool refuseUnreadable(const char* worker, const std::string& path) {
    if (readableFileSize(path)) return false;
    KPX_DEBUG_LOG("%s cannot read the file %s; nothing sent", worker, path.c_str());
    return true;
}

// An upload's overall bound: the request's own plus the file's time at the floor rate (none
// when requests have none).
bool boundUpload(CURL* handle, off_t size) {
    // Example: total 60 s and a floor of 1 MiB/s with a 300 MiB file give 60 + 300 + 1 = 361 s,
    // where the +1 covers the remainder the integer division drops. A total of 0 keeps the bound
    // at 0, which the library takes as no overall time-out.
    const RedfishTimeouts t = currentTimeouts();
    long seconds = static_cast<long>(t.total.count());
    if (seconds > 0 && t.upload_floor_bytes_per_second > 0) {
        seconds += static_cast<long>(size / t.upload_floor_bytes_per_second) + 1;
    }
    // Replaces the CURLOPT_TIMEOUT that setSecurityOptions set from the request's own bound.
    return curlSetLong(handle, CURLOPT_TIMEOUT, seconds) == CURLE_OK;
}

// Firmware images run to hundreds of MiB: larger reads per send keep the upload near the speed
// of the link.
constexpr long kUploadBufferBytes = 512 * 1024;

// Hands the form to the handle, bounded by the size of the file it carries.
bool setForm(CurlTransferContext& context, curl_httppost* first, const std::string& filePath) {
    // Stored in the context first, so finishCurlRequest frees the form even when a later step
    // fails.
    context.form = first;
    // The result is not checked, so a refused buffer size does not stop the upload.
    curlSetLong(context.handle, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
    // A null form, meaning no part was added, fails the attempt. A file that has vanished since
    // the check is bounded as size 0.
    return first != nullptr &&
           boundUpload(context.handle, readableFileSize(filePath).value_or(0)) &&
           curlSetForm(context.handle, first) == CURLE_OK;
}

// Multipart form of the file part and the parameters part, in the order asked for.
bool addUpdateParts(CurlTransferContext& context, const std::string& filePath,
                    const std::string& parameters, bool parametersFirst) {
    curl_httppost* first = nullptr;
    curl_httppost* last = nullptr;
    // Once one part is refused, `ok` stops any further part from being added.
    bool ok = true;
    auto addParameters = [&] {
        ok = ok && curlFormAddText(&first, &last, "UpdateParameters", parameters, kJson) ==
                       CURL_FORMADD_OK;
    };
    // parametersFirst puts the UpdateParameters part before the UpdateFile part.
    if (parametersFirst) addParameters();
    ok = ok && curlFormAddFile(&first, &last, "UpdateFile", filePath.c_str(), kOctetStream) ==
                   CURL_FORMADD_OK;
    if (!parametersFirst) addParameters();
    // Called even after a refused part, so any parts already built pass to the context and are
    // freed with it.
    bool set = setForm(context, first, filePath);
    return ok && set;
}

int localPartsUpload(const char* worker, const RedfishRequestInfo& request,
                     const std::string& filePath, const std::string& parameters,
                     bool parametersFirst, const RedfishHeaderMap& headers,
                     RedfishResponse* response) {
    KPX_DEBUG_LOG("%s Path = %s", worker, filePath.c_str());
    // The file is checked before any handle is made, so an unreadable file opens no connection.
    if (refuseUnreadable(worker, filePath)) return RF_GENERAL_FAILURE;
    int result = runAttempt(request, headers, response, [&](CurlTransferContext& context) {
        return addUpdateParts(context, filePath, parameters, parametersFirst);
    });
    KPX_DEBUG_LOG("%s Ret Value = %d", worker, result);
    return result;
}

// Takes ownership of `object` and deletes it. A null object, or a print that fails, yields an
// empty string; otherwise the result is cJSON's indented text.
std::string printed(cJSON* object) {
    std::string text;
    if (object == nullptr) return text;
    if (char* p = cJSON_Print(object)) {
        text = p;
        cJSON_free(p);
    }
    cJSON_Delete(object);
    KPX_DEBUG_LOG("Update Parms For Multipart Update: %s", text.c_str());
    return text;
}

}  // namespace

// Returns a copy taken under the settings mutex, so the caller reads it without holding the lock.
RedfishTlsSettings currentTlsSettings() {
    std::lock_guard<std::mutex> lock(transferSettings().mutex);
    return transferSettings().tls;
}

// Like currentTlsSettings, returns a copy made under the same mutex.
RedfishTimeouts currentTimeouts() {
    std::lock_guard<std::mutex> lock(transferSettings().mutex);
    return transferSettings().timeouts;
}

// `given` is stored with the settings so that tlsSettingsGiven can report it.
void storeTlsSettings(RedfishTlsSettings settings, bool given) {
    std::lock_guard<std::mutex> lock(transferSettings().mutex);
    transferSettings().tls = std::move(settings);
    transferSettings().tlsGiven = given;
}

bool tlsSettingsGiven() {
    std::lock_guard<std::mutex> lock(transferSettings().mutex);
    return transferSettings().tlsGiven;
}

// Example: ca_file "/etc/bmc/ca.pem", no ca_dir and expected_name "bmc1" give "the CA file
// /etc/bmc/ca.pem, the certificate named bmc1"; with no anchor at all the text starts "the system
// trust store".
std::string DescribeTrustAnchor(const RedfishTlsSettings& tls) {
    std::string text;
    if (!tls.ca_file.empty()) text = "the CA file " + tls.ca_file;
    if (!tls.ca_dir.empty()) {
        text += (text.empty() ? "" : " and ") + ("the CA folder " + tls.ca_dir);
    }
    if (text.empty()) text = "the system trust store";
    if (tls.expected_name) text += ", the certificate named " + *tls.expected_name;
    return text;
}

// Returns the form chooseProtocolForm stored, which is Text until a library is loaded.
CurlProtocolForm currentProtocolForm() { return protocolForm().load(); }

void storeTimeouts(RedfishTimeouts timeouts) {
    std::lock_guard<std::mutex> lock(transferSettings().mutex);
    transferSettings().timeouts = timeouts;
}

bool IsMultipartPushEnabled() { return multipartPush().load(); }
void SetMultipartPushEnabled(bool enabled) { multipartPush().store(enabled); }

// Leaves the protocol form and the loaded library as they are.
void ResetCurlCommonForTesting() {
    storeTlsSettings({}, false);
    storeTimeouts({});
    SetMultipartPushEnabled(false);
}

// A non-zero exit status yields an empty string, which findCurlLibrary turns into an empty name.
std::string ReadCommandOutput(const std::string& command) {
    kp::ShellOutput out = kp::run_shell_capture(command);
    if (out.status != 0) {
        KPX_DEBUG_LOG("%s :Failed(%d)", command.c_str(), out.status);
        return std::string();
    }
    return out.output;
}

std::string findCurlLibrary() {
    std::string output = ReadCommandOutput(kCurlLookupCommand);
    return withoutWhiteSpace(output.substr(0, output.find(' ')));
}

namespace {

// Libraries before 7.85 drop every transfer that names the text options: they get the bit masks.
void chooseProtocolForm() {
    // A library that cannot report its version yields 0, which falls below
    // kCurlProtocolTextVersion, so the bit masks are chosen.
    const unsigned version = curlVersionNumber();
    const bool text = version >= kCurlProtocolTextVersion;
    protocolForm().store(text ? CurlProtocolForm::Text : CurlProtocolForm::Bitmask);
    KPX_DEBUG_LOG("HTTP library %s (0x%06x): protocols restricted with the %s options",
                  curlVersionText().c_str(), version, text ? "text" : "bit-mask");
}

}  // namespace

int loadCurlLibrary() {
    std::string name = IsVMkernel() ? kp::system_path(kEsxiCurlLibrary) : findCurlLibrary();
    // An empty name would hand back the program itself.
    void* handle = name.empty() ? nullptr : PlatformLoadSharedLibraryWithFlags(name, RTLD_NOW);
    // Stored whether or not the load succeeded.
    curlLibraryHandle() = handle;
    KPX_DEBUG_LOG("CURL_LIB_NAME = %s", name.c_str());
    if (handle == nullptr) {
        KPX_DEBUG_LOG("Unable to load library = %s", name.c_str());
        return RF_HTTP_LIBRARY_MISSING;
    }
    // RTLD_NOW above resolves the library's symbols at load time. Here each table symbol is looked
    // up and stored, and the first one missing ends the load.
    for (const CurlName& entry : kCurlNames) {
        void* symbol = PlatformGetSharedLibrarySymbol(handle, entry.symbol);
        if (symbol == nullptr) {
            KPX_DEBUG_LOG("Unable to Get Address of function = %s", entry.symbol);
            return RF_HTTP_LIBRARY_MISSING;
        }
        setCurlFunction(entry.id, symbol);
    }
    // Runs only after every slot is filled, because curlVersionNumber itself calls through the
    // table.
    chooseProtocolForm();
    return RF_SUCCESS;
}

std::string BmcOrigin(const RedfishConnectionInfo& connection) {
    RedfishTlsSettings tls = currentTlsSettings();
    std::string hostPart =
        connection.addressFamily == 10 ? "[" + connection.host + "]" : connection.host;
    if (tls.expected_name) hostPart = *tls.expected_name;
    return "https://" + hostPart + ":" + std::to_string(connection.port);
}

RedfishRequestInfo buildRequest(const RedfishConnectionInfo& connection, const std::string& path,
                                const std::string& body, const RedfishAuthInfo& auth) {
    RedfishRequestInfo request;
    // An unsafe path yields a request with an empty url, which every caller treats as refused.
    if (!IsSafeBmcPath(path)) {
        KPX_DEBUG_LOG("Refused a BMC path that is not a plain absolute path");
        return request;
    }
    RedfishTlsSettings tls = currentTlsSettings();
    if (tls.expected_name) {
        request.resolve = *tls.expected_name + ":" + std::to_string(connection.port) + ":" +
                          bracketed(connection.host);
    }
    request.url = BmcOrigin(connection) + path;
    request.port = connection.port;
    request.body = body;
    if (auth.authType == REDFISH_AUTH_BASIC) {
        request.basicAuth = true;
        // The user name and password are copied only when authObject is a basic-auth method.
        if (auto* basic = dynamic_cast<IKPXRedfishBasicAuthMethod*>(auth.authObject)) {
            request.userName = basic->getUserName();
            request.password = basic->getPassword();
        }
    }
    return request;
}

RedfishHeaderMap buildRequestHeaders(const RedfishAuthInfo& auth) {
    RedfishHeaderMap headers;
    // Basic credentials travel as CURLOPT_USERPWD in initCurlHandle, so no header is built for
    // them.
    if (auth.authType == REDFISH_AUTH_BASIC) {
        KPX_DEBUG_LOG("Using Basic Authentication");
        return headers;
    }
    // Other auth types, a missing OAuth object and an empty token all send no Authorization
    // header.
    if (auth.authType != REDFISH_AUTH_BEARER_TOKEN) return headers;
    auto* oauth = dynamic_cast<IKPXRedfishOAuthMethod*>(auth.authObject);
    if (oauth == nullptr) return headers;
    std::string token = oauth->getToken();
    if (token.empty()) return headers;
    if (!IsUsableToken(token)) {
        KPX_DEBUG_LOG("Refused a bearer token that is not printable ASCII; no Authorization sent");
        return headers;
    }
    headers["Authorization"] = "bearer " + token;
    KPX_DEBUG_LOG("Using OAuth Authentication");
    return headers;
}

// Returns the list so the caller can free it after the transfer, because the handle refers to it
// while the transfer runs.
curl_slist* buildHeaderList(CURL* handle, const RedfishHeaderMap& headers) {
    curl_slist* list = nullptr;
    for (const auto& [key, value] : headers) {
        // The library drops a header written "Name:" with nothing after it; "Name;" sends it
        // with an empty value (an If-Match without an ETag is still sent).
        std::string line = value.empty() ? key + ";" : key + ":" + value;
        // A failed append returns null and leaves the list as it was, so only that header is
        // dropped and the rest are still sent.
        if (curl_slist* grown = curlSlistAppend(list, line.c_str())) list = grown;
    }
    if (list != nullptr) curlSetSlist(handle, CURLOPT_HTTPHEADER, list);
    return list;
}

void initCurlHandle(CurlTransferContext& context, const RedfishRequestInfo& request,
                    size_t bodyLimit) {
    context = CurlTransferContext{};
    // Allocated with nothrow; if either allocation fails, both are released and the handle stays
    // null, which runAttempt reads as failure.
    context.header.reset(new (std::nothrow) std::string);
    context.body.reset(new (std::nothrow) std::string);
    if (!context.header || !context.body) {
        context.header.reset();
        context.body.reset();
        return;
    }
    CURL* handle = curlEasyInit();
    if (handle == nullptr) {
        KPX_DEBUG_LOG("CURL Init Failed");
        context.header.reset();
        context.body.reset();
        return;
    }
    curlSetLong(handle, CURLOPT_VERBOSE, 0L);
    // A handle that refuses any security option is cleaned up here and is never used.
    if (!setSecurityOptions(handle, currentTlsSettings(), currentTimeouts())) {
        KPX_DEBUG_LOG("CURL Init Failed: TLS verification or time-outs not accepted");
        curlEasyCleanup(handle);
        context.header.reset();
        context.body.reset();
        return;
    }
    // The handle reaches the context only after every security option has held.
    context.handle = handle;
    if (!request.resolve.empty()) {
        // Kept in the context so finishCurlRequest can free it after the transfer.
        context.resolveList = curlSlistAppend(nullptr, request.resolve.c_str());
        curlSetSlist(handle, CURLOPT_RESOLVE, context.resolveList);
    }
    abortTransferOnStop(handle);
    // Header text is capped at kRedfishHeaderLimit by writeHeaderCallback.
    curlSetCallback(handle, CURLOPT_HEADERFUNCTION, writeHeaderCallback);
    curlSetPointer(handle, CURLOPT_HEADERDATA, context.header.get());
    // The sink lives inside the context, and WRITEDATA gives the library its address, so the
    // context must stay in place until the transfer ends.
    context.bodySink = RedfishBodySink{context.body.get(), bodyLimit, false};
    curlSetCallback(handle, CURLOPT_WRITEFUNCTION, writeBodyCallback);
    curlSetPointer(handle, CURLOPT_WRITEDATA, &context.bodySink);
    // An answer that announces a longer body is refused before any of it is read; the callback
    // holds the cap whatever is announced.
    curlSetOffT(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(bodyLimit));
    curlSetString(handle, CURLOPT_URL, request.url.c_str());
    // Pins the request to HTTP/1.1.
    curlSetLong(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // A port of 0 leaves the port that the URL carries.
    if (request.port != 0) curlSetLong(handle, CURLOPT_PORT, static_cast<long>(request.port));
    if (request.basicAuth) {
        std::string credentials = request.userName + ":" + request.password;
        curlSetString(handle, CURLOPT_USERPWD, credentials.c_str());
    }
}

// Buffers move only when the result is 0 and both the response and the handle exist. If the
// library cannot report the status, httpStatus keeps its earlier value.
void finishCurlRequest(CurlTransferContext& context, RedfishResponse* response) {
    if (context.result == 0 && response != nullptr && context.handle != nullptr) {
        long code = -1;
        if (curlGetResponseCode(context.handle, &code) == CURLE_OK) response->httpStatus = code;
        response->header = std::move(context.header);
        response->body = std::move(context.body);
    }
    // Each pointer is set to null after its release, so a second call finds nothing left to free.
    context.header.reset();
    context.body.reset();
    curlEasyCleanup(context.handle);
    context.handle = nullptr;
    curlSlistFreeAll(context.headerList);
    context.headerList = nullptr;
    curlSlistFreeAll(context.resolveList);
    context.resolveList = nullptr;
    curlFormfree(context.form);
    context.form = nullptr;
}

int ConvertHTTPStatus(int64_t httpStatus) {
    KPX_DEBUG_LOG("http status code for conversion = %d", static_cast<int>(httpStatus));
    // Example: 204 gives RF_SUCCESS, while 404 gives kRedfishHttpFailureBase | 404.
    if (httpStatus >= 200 && httpStatus <= 299) return RF_SUCCESS;
    return kRedfishHttpFailureBase | static_cast<int>(httpStatus);
}

int ConvertCurlError(int curlCode) {
    KPX_DEBUG_LOG("curl error code for conversion = %d", curlCode);
    // Example: a transfer time-out, code 28, gives kRedfishTransferFailureBase | 28.
    return kRedfishTransferFailureBase | curlCode;
}

size_t writeBodyCallback(char* data, size_t size, size_t count, void* sink) {
    auto* body = static_cast<RedfishBodySink*>(sink);
    if (body == nullptr || body->text == nullptr) return 0;
    // appendCapped takes all or nothing.
    const size_t taken = appendCapped(data, size, count, body->text, body->limit);
    // Inside this callback, refusing a non-empty chunk can only mean the cap was hit, so it is
    // marked for runAttempt to report as CURLE_FILESIZE_EXCEEDED.
    if (taken == 0 && size != 0 && count != 0) body->exceeded = true;
    return taken;
}

size_t writeHeaderCallback(char* data, size_t size, size_t count, void* buffer) {
    return appendCapped(data, size, count, buffer, kRedfishHeaderLimit);
}

// Returns the number of items fread read; 0, at end of file or on a read error, ends the upload
// body.
size_t readFileCallback(char* buffer, size_t size, size_t count, void* file) {
    if (file == nullptr) return 0;
    return std::fread(buffer, size, count, static_cast<FILE*>(file));
}

namespace {

bool isRedirect(int64_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "https://authority" of a URL this layer built.
std::string originOf(const std::string& url) {
    constexpr size_t kScheme = sizeof("https://") - 1;
    return url.substr(0, url.find('/', kScheme));
}

// One attempt of the GET. A redirect is followed only to a path on the same BMC, and only for a
// few hops; otherwise the redirect is the answer.
int getAttempt(const RedfishRequestInfo& request, const RedfishHeaderMap& headers,
               RedfishResponse* response) {
    const std::string origin = originOf(request.url);
    RedfishRequestInfo hop = request;
    // Only hop.url changes between redirects. Since hops counts the redirects already followed, at
    // most kRedfishRedirectHops are followed before a redirect is returned as the answer.
    for (int hops = 0;; ++hops) {
        const int result = runAttempt(hop, headers, response, nullptr);
        // A transfer failure or a non-redirect answer ends the loop. Each hop overwrites
        // `response`, so the caller sees the last answer.
        if (result != 0 || !isRedirect(response->httpStatus)) return result;
        RedfishHeaderMap answer;
        ParseHeaderLines(response->headerText(), answer);
        // The Location header is read from the answer just received.
        const std::string path = PathOnSameBmc(HeaderValue(answer, "Location"), origin);
        if (path.empty() || hops == kRedfishRedirectHops) {
            KPX_DEBUG_LOG("Not following the BMC's redirect: %s",
                          path.empty() ? "its Location is no path on this BMC"
                                       : "too many redirects in a row");
            return result;
        }
        // The new path keeps the original origin, so the scheme, host, port and resolve entry stay
        // the same.
        hop.url = origin + path;
        KPX_DEBUG_LOG("GET redirected to %s", hop.url.c_str());
    }
}

// One cycle of the GET: up to three attempts under the transfer mutex, pausing after each
// failed one while still holding it. A stop ends the cycle at once.
int getCycle(const RedfishRequestInfo& request, const RedfishHeaderMap& headers,
             RedfishResponse* response) {
    std::unique_lock<std::mutex> lock(transferMutex());
    int last = RF_GENERAL_FAILURE;
    for (int attempt = 0; attempt < kAttemptsPerCycle; ++attempt) {
        last = getAttempt(request, headers, response);
        KPX_DEBUG_LOG("localGetURL Ret Value = %d", last);
        // A result of 0 means the transfer ran; an HTTP error status still returns here, and
        // GetURL decides whether to run another cycle.
        if (last == 0) {
            lock.unlock();
            return ConvertHTTPStatus(response->httpStatus);
        }
        // The BMC would send the same answer again.
        if (last == CURLE_FILESIZE_EXCEEDED) break;
        if (RedfishStopping("The GET's retries")) break;
        kp::sleep_for(kRetryPause);
    }
    lock.unlock();
    return ConvertCurlError(last);
}

}  // namespace

int GetURL(const RedfishConnectionInfo& connection, const std::string& path,
           const RedfishAuthInfo& auth, RedfishResponse* response, bool retry) {
    if (response == nullptr) {
        KPX_DEBUG_LOG("HTTPResponse handle is NULL");
        return RF_GENERAL_FAILURE;
    }
    RedfishRequestInfo request = buildRequest(connection, path, std::string(), auth);
    if (request.url.empty()) {
        KPX_DEBUG_LOG("GET refused: the request has no safe BMC path");
        return RF_GENERAL_FAILURE;
    }
    KPX_DEBUG_LOG("GET: %s", request.url.c_str());
    // Without retry, the counter starts one short of kCycleLimit, so the first increment ends the
    // loop after a single cycle; with retry, up to 11 cycles run.
    int counter = retry ? 0 : kCycleLimit - 1;
    int result = RF_GENERAL_FAILURE;
    for (;;) {
        // A fresh token each cycle, fetched before the transfer mutex is taken.
        RedfishHeaderMap headers = buildRequestHeaders(auth);
        result = getCycle(request, headers, response);
        // The status of this cycle's answer, or of an earlier one when this cycle got none.
        int64_t status = response->httpStatus;
        // Stops on any status that is not retried, 2xx included, or when the run is stopping.
        if (!isRetriedStatus(status) || RedfishStopping("The GET's retry cycles")) break;
        KPX_DEBUG_LOG("Get: %s, HttpStatus : %d, sleepSec = %d, RetCount = %d",
                      request.url.c_str(), static_cast<int>(status), kRetryPauseSeconds, counter);
        kp::sleep_for(kRetryPause);
        if (++counter >= kCycleLimit) break;
    }
    return result;
}

int GetURLOnce(const RedfishConnectionInfo& connection, const std::string& path,
               const RedfishAuthInfo& auth, RedfishResponse* response) {
    const RedfishRequestInfo request = buildRequest(connection, path, std::string(), auth);
    // The token is read once, before singleShot takes the mutex.
    const RedfishHeaderMap headers = buildRequestHeaders(auth);
    return singleShot("GET", request, response,
                      [&] { return getAttempt(request, headers, response); });
}

int PostURL(const RedfishRequestInfo& request, const std::string& json,
            const RedfishHeaderMap& headers, RedfishResponse* response) {
    return singleShot("POST", request, response, [&] {
        // `json` stays alive for the whole transfer because POSTFIELDS points into it. The
        // explicit size means the body is not measured by a terminating null.
        int result = runAttempt(request, headers, response, [&](CurlTransferContext& c) {
            return curlSetString(c.handle, CURLOPT_POSTFIELDS, json.c_str()) == CURLE_OK &&
                   curlSetOffT(c.handle, CURLOPT_POSTFIELDSIZE_LARGE,
                               static_cast<curl_off_t>(json.size())) == CURLE_OK &&
                   curlSetString(c.handle, CURLOPT_CUSTOMREQUEST, "POST") == CURLE_OK;
        });
        KPX_DEBUG_LOG("localPostURL Ret Value = %d", result);
        return result;
    });
}

int PatchURL(const RedfishRequestInfo& request, const std::string& json,
             const RedfishHeaderMap& headers, RedfishResponse* response) {
    return singleShot("PATCH", request, response, [&] {
        // Uses the same body options as POST; CUSTOMREQUEST changes only the method name to PATCH,
        // and the body is still sent.
        return runAttempt(request, headers, response, [&](CurlTransferContext& c) {
            return curlSetString(c.handle, CURLOPT_POSTFIELDS, json.c_str()) == CURLE_OK &&
                   curlSetOffT(c.handle, CURLOPT_POSTFIELDSIZE_LARGE,
                               static_cast<curl_off_t>(json.size())) == CURLE_OK &&
                   curlSetString(c.handle, CURLOPT_CUSTOMREQUEST, "PATCH") == CURLE_OK;
        });
    });
}

int DeleteURL(const RedfishRequestInfo& request, const RedfishHeaderMap& headers,
              RedfishResponse* response) {
    return singleShot("DELETE", request, response, [&] {
        // Sends no body; only the method name changes to DELETE.
        int result = runAttempt(request, headers, response, [](CurlTransferContext& c) {
            return curlSetString(c.handle, CURLOPT_CUSTOMREQUEST, "DELETE") == CURLE_OK;
        });
        KPX_DEBUG_LOG("localDeleteURL Ret Value = %d", result);
        return result;
    });
}

int FileUpload(const RedfishRequestInfo& request, const std::string& filePath,
               const RedfishHeaderMap& headers, RedfishResponse* response) {
    return singleShot("FileUpload POST", request, response, [&] {
        KPX_DEBUG_LOG("localFileUpload Path = %s", filePath.c_str());
        // The readability check runs inside the worker, under the transfer mutex, before any
        // handle is made.
        if (refuseUnreadable("localFileUpload", filePath)) return int{RF_GENERAL_FAILURE};
        int result = runAttempt(request, headers, response, [&](CurlTransferContext& c) {
            curl_httppost* first = nullptr;
            curl_httppost* last = nullptr;
            // Builds three parts: the file under "sendfile", its path as "filename", and "submit"
            // set to "send". `ok` stops at the first refused part, and setForm still takes the
            // parts already built.
            bool ok =
                curlFormAddFile(&first, &last, "sendfile", filePath.c_str(), nullptr) ==
                    CURL_FORMADD_OK &&
                curlFormAddText(&first, &last, "filename", filePath, nullptr) == CURL_FORMADD_OK &&
                curlFormAddText(&first, &last, "submit", "send", nullptr) == CURL_FORMADD_OK;
            bool set = setForm(c, first, filePath);
            return ok && set;
        });
        KPX_DEBUG_LOG("localFileUpload Ret Value = %d", result);
        return result;
    });
}

int FileUploadWithPostData(const RedfishRequestInfo& request, const std::string& filePath,
                           const std::string& parameters, const RedfishHeaderMap& headers,
                           RedfishResponse* response) {
    return singleShot("FileUploadWithPostData POST", request, response, [&] {
        // Sends the parameters after the file part.
        return localPartsUpload("localFileUploadWithPostData", request, filePath, parameters,
                                false, headers, response);
    });
}

int FileUploadForRollback(const RedfishRequestInfo& request, const std::string& filePath,
                          const std::string& parameters, const RedfishHeaderMap& headers,
                          RedfishResponse* response) {
    return singleShot("FileUploadForRollback POST", request, response, [&] {
        // Builds the same parts, in the same order, as FileUploadWithPostData.
        return localPartsUpload("localFileUploadForRollback", request, filePath, parameters,
                                false, headers, response);
    });
}

namespace {

// The raw-body push: the file's bytes as the POST body, read by the library as it sends.
int localFileUploadPostData(const RedfishRequestInfo& request, const std::string& filePath,
                            const RedfishHeaderMap& headers, RedfishResponse* response) {
    KPX_DEBUG_LOG("localFileUploadPostData Path = %s", filePath.c_str());
    FILE* file = nullptr;
    struct stat st {};
    // The precheck keeps fopen away from FIFOs and devices; the "e" mode flag opens the file
    // close-on-exec in glibc.
    if (readableFileSize(filePath)) file = std::fopen(filePath.c_str(), "rbe");
    // A second fstat on the opened file confirms it is still regular and supplies the size sent as
    // the body length.
    if (file == nullptr || ::fstat(::fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
        if (file != nullptr) std::fclose(file);
        KPX_DEBUG_LOG("localFileUploadPostData cannot read the file %s; nothing sent",
                      filePath.c_str());
        return RF_GENERAL_FAILURE;
    }
    // An image, whatever the caller's headers say: push services refuse the library's form
    // type.
    RedfishHeaderMap imageHeaders = headers;
    // Overwrites any Content-Type the caller set.
    imageHeaders["Content-Type"] = kOctetStream;
    int result = runAttempt(request, imageHeaders, response, [&](CurlTransferContext& c) {
        curlSetLong(c.handle, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
        // Posts with a read callback, so the library pulls the body from `file` as it sends, with
        // POSTFIELDSIZE_LARGE giving its length. The transfer itself is limited to HTTP and HTTPS,
        // and the overall time-out grows with the size of the file.
        return curlSetLong(c.handle, CURLOPT_POST, 1L) == CURLE_OK &&
               curlSetOffT(c.handle, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(st.st_size)) == CURLE_OK &&
               curlSetCallback(c.handle, CURLOPT_READFUNCTION, readFileCallback) == CURLE_OK &&
               curlSetPointer(c.handle, CURLOPT_READDATA, file) == CURLE_OK &&
               restrictProtocols(c.handle, false, true) && boundUpload(c.handle, st.st_size);
    });
    // Closed after runAttempt, which has already cleaned up the handle that read from it.
    std::fclose(file);
    KPX_DEBUG_LOG("localFileUploadPostData Ret Value = %d", result);
    return result;
}

// Kind 1 gives composeUpdateParameters and kind 2 gives composeTrovikUpdateParameters. Any other
// kind gives an empty string, sent as the UpdateParameters part.
std::string updateParameters(int kind) {
    if (kind == 1) return composeUpdateParameters();
    if (kind == 2) return composeTrovikUpdateParameters();
    return std::string();
}

}  // namespace

int FileUploadPostData(const RedfishRequestInfo& request, const std::string& filePath,
                       const RedfishHeaderMap& headers, RedfishResponse* response,
                       int parametersKind) {
    return singleShot("POST", request, response, [&] {
        // The switch is read under the transfer mutex, at the time of the push.
        if (!IsMultipartPushEnabled()) {
            return localFileUploadPostData(request, filePath, headers, response);
        }
        // Multipart pushes put the UpdateParameters part before the file.
        return localPartsUpload("localMultipartFileUpload", request, filePath,
                                updateParameters(parametersKind), true, headers, response);
    });
}

// Prints {"Targets": [], "@Redfish.OperationApplyTime": kRedfishApplyTimeOnReset}. If the root
// object cannot be made, the result is an empty string.
std::string composeUpdateParameters() {
    cJSON* root = cJSON_CreateObject();
    if (root == nullptr) return printed(nullptr);
    cJSON_AddItemToObject(root, "Targets", cJSON_CreateArray());
    cJSON_AddStringToObject(root, "@Redfish.OperationApplyTime", kRedfishApplyTimeOnReset);
    return printed(root);
}

// Yields Targets holding the one manager path, Oem.Vesk.OperationType set to "update", and the
// apply time. A nested object that cannot be made is left out, and the rest is still printed.
std::string composeTrovikUpdateParameters() {
    cJSON* root = cJSON_CreateObject();
    if (root == nullptr) return printed(nullptr);
    cJSON* targets = cJSON_AddArrayToObject(root, "Targets");
    if (targets != nullptr) {
        cJSON_AddItemToArray(targets, cJSON_CreateString("/redfish/v1/Managers/bmc"));
    }
    cJSON* oem = cJSON_AddObjectToObject(root, "Oem");
    cJSON* vesk = oem != nullptr ? cJSON_AddObjectToObject(oem, "Vesk") : nullptr;
    if (vesk != nullptr) cJSON_AddStringToObject(vesk, "OperationType", "update");
    cJSON_AddStringToObject(root, "@Redfish.OperationApplyTime", kRedfishApplyTimeOnReset);
    return printed(root);
}
