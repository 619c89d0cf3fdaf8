/*
 * Reaches libcurl only through a table of function pointers that a loader fills by id with
 * setCurlFunction. Each wrapper looks up its slot and, when the slot is empty, returns a failure
 * value instead of calling: null, 0, an empty string or an error code. The setopt wrappers also
 * check that the option number lies in libcurl's type range for the argument they pass.
 * curlFunctionsBound tells whether every slot is filled, and clearCurlFunctionsForTesting empties
 * them again.
 */
#include "CurlBindings.h"

#include <bit>
#include <mutex>

#include "RedfishUtils.h"

namespace {

// Written only by the loader, which runs under the library mutex before any transfer.
std::array<void*, CURL_FN_COUNT>& table() {
    // Zero-initialised on first use, so every slot starts as nullptr and means "unbound".
    static std::array<void*, CURL_FN_COUNT> slots{};
    return slots;
}

// The entry stored under an id must have the signature of that id's Fn type. bit_cast only
// reinterprets the pointer and checks nothing, and the index is not bounds-checked, so ids must
// come from the enum.
template <typename Fn>
Fn slot(CurlFunctionId id) {
    return std::bit_cast<Fn>(table()[static_cast<size_t>(id)]);
}

// libcurl's option numbers carry their argument type in steps of 10000.
bool has_type(CURLoption option, int type) {
    // E.g. CURLOPT_URL (10002) lies in [CURLOPTTYPE_OBJECTPOINT, +10000), while CURLOPT_TIMEOUT
    // (13) lies in the long range starting at 0.
    int value = static_cast<int>(option);
    return value >= type && value < type + 10000;
}

bool is_pointer_option(CURLoption option) {
    return has_type(option, CURLOPTTYPE_OBJECTPOINT);  // strings and slists share this range
}

}  // namespace

// An id outside [0, CURL_FN_COUNT) is only logged. Passing nullptr unbinds a slot, and a second
// call for the same id replaces the first entry.
void setCurlFunction(int id, void* entry) {
    if (id < 0 || id >= CURL_FN_COUNT) {
        KPX_DEBUG_LOG("Cannnot find function ID = %d", id);
        return;
    }
    table()[static_cast<size_t>(id)] = entry;
}

// Reports false until all CURL_FN_COUNT slots are bound, even ones a caller never uses.
bool curlFunctionsBound() {
    for (void* p : table()) {
        if (p == nullptr) return false;
    }
    return true;
}

// Afterwards every wrapper takes its unbound fallback until the loader runs again.
void clearCurlFunctionsForTesting() { table().fill(nullptr); }

CURL* curlEasyInit() {
    auto fn = slot<CurlEasyInitFn>(CURL_FN_EASY_INIT);
    // Null when unbound, the same as libcurl's own init failure, so callers handle a single case.
    return fn != nullptr ? fn() : nullptr;
}

CURLcode curlEasyPerform(CURL* handle) {
    auto fn = slot<CurlEasyPerformFn>(CURL_FN_EASY_PERFORM);
    return fn != nullptr ? fn(handle) : CURLE_FAILED_INIT;
}

void curlEasyCleanup(CURL* handle) {
    auto fn = slot<CurlEasyCleanupFn>(CURL_FN_EASY_CLEANUP);
    // A null handle is never passed on to libcurl.
    if (fn != nullptr && handle != nullptr) fn(handle);
}

curl_slist* curlSlistAppend(curl_slist* list, const char* line) {
    auto fn = slot<CurlSlistAppendFn>(CURL_FN_SLIST_APPEND);
    return fn != nullptr ? fn(list, line) : nullptr;
}

void curlSlistFreeAll(curl_slist* list) {
    auto fn = slot<CurlSlistFreeAllFn>(CURL_FN_SLIST_FREE_ALL);
    if (fn != nullptr && list != nullptr) fn(list);
}

void curlFormfree(curl_httppost* form) {
    auto fn = slot<CurlFormfreeFn>(CURL_FN_FORMFREE);
    if (fn != nullptr && form != nullptr) fn(form);
}

// Returns 0 when unbound or when libcurl gives no info. Otherwise version_num packs the version as
// 0xXXYYZZ, so 7.68.0 gives 0x074400.
unsigned curlVersionNumber() {
    auto fn = slot<CurlVersionInfoFn>(CURL_FN_VERSION_INFO);
    const curl_version_info_data* info = fn != nullptr ? fn(CURLVERSION_NOW) : nullptr;
    return info != nullptr ? info->version_num : 0;
}

std::string curlVersionText() {
    auto fn = slot<CurlVersionInfoFn>(CURL_FN_VERSION_INFO);
    const curl_version_info_data* info = fn != nullptr ? fn(CURLVERSION_NOW) : nullptr;
    // Copies the version text into an owned string, empty when unbound or absent.
    return info != nullptr && info->version != nullptr ? info->version : std::string();
}

CURLcode curlSetLong(CURL* handle, CURLoption option, long value) {
    auto fn = slot<CurlEasySetoptFn>(CURL_FN_EASY_SETOPT);
    // easy_setopt is variadic and reads its argument by the option's type, so an option outside
    // the long range is refused before a long could be misread.
    if (fn == nullptr || !has_type(option, CURLOPTTYPE_LONG)) return CURLE_BAD_FUNCTION_ARGUMENT;
    return fn(handle, option, value);
}

CURLcode curlSetOffT(CURL* handle, CURLoption option, curl_off_t value) {
    auto fn = slot<CurlEasySetoptFn>(CURL_FN_EASY_SETOPT);
    // curl_off_t options sit in their own range, and a long passed there would be read with the
    // wrong width.
    if (fn == nullptr || !has_type(option, CURLOPTTYPE_OFF_T)) return CURLE_BAD_FUNCTION_ARGUMENT;
    return fn(handle, option, value);
}

CURLcode curlSetString(CURL* handle, CURLoption option, const char* value) {
    auto fn = slot<CurlEasySetoptFn>(CURL_FN_EASY_SETOPT);
    // String, pointer and slist options share one range, so these three wrappers accept the same
    // options and cannot tell them apart.
    if (fn == nullptr || !is_pointer_option(option)) return CURLE_BAD_FUNCTION_ARGUMENT;
    return fn(handle, option, value);
}

CURLcode curlSetPointer(CURL* handle, CURLoption option, void* value) {
    auto fn = slot<CurlEasySetoptFn>(CURL_FN_EASY_SETOPT);
    if (fn == nullptr || !is_pointer_option(option)) return CURLE_BAD_FUNCTION_ARGUMENT;
    return fn(handle, option, value);
}

CURLcode curlSetSlist(CURL* handle, CURLoption option, curl_slist* list) {
    auto fn = slot<CurlEasySetoptFn>(CURL_FN_EASY_SETOPT);
    if (fn == nullptr || !is_pointer_option(option)) return CURLE_BAD_FUNCTION_ARGUMENT;
    return fn(handle, option, list);
}

// The option is fixed to CURLOPT_HTTPPOST, so only the binding needs checking.
CURLcode curlSetForm(CURL* handle, curl_httppost* form) {
    auto fn = slot<CurlEasySetoptFn>(CURL_FN_EASY_SETOPT);
    if (fn == nullptr) return CURLE_BAD_FUNCTION_ARGUMENT;
    return fn(handle, CURLOPT_HTTPPOST, form);
}

CURLcode curlSetCallback(CURL* handle, CURLoption option, CurlDataCallback callback) {
    auto fn = slot<CurlEasySetoptFn>(CURL_FN_EASY_SETOPT);
    if (fn == nullptr || !has_type(option, CURLOPTTYPE_FUNCTIONPOINT)) {
        return CURLE_BAD_FUNCTION_ARGUMENT;
    }
    return fn(handle, option, callback);
}

CURLcode curlSetXferInfo(CURL* handle, CurlXferInfoCallback callback) {
    auto fn = slot<CurlEasySetoptFn>(CURL_FN_EASY_SETOPT);
    if (fn == nullptr) return CURLE_BAD_FUNCTION_ARGUMENT;
    return fn(handle, CURLOPT_XFERINFOFUNCTION, callback);
}

// The status code of the last transfer is written through `code`, which libcurl needs to be a
// valid long*.
CURLcode curlGetResponseCode(CURL* handle, long* code) {
    auto fn = slot<CurlEasyGetinfoFn>(CURL_FN_EASY_GETINFO);
    if (fn == nullptr) return CURLE_BAD_FUNCTION_ARGUMENT;
    return fn(handle, CURLINFO_RESPONSE_CODE, code);
}

// The formadd argument list ends with CURLFORM_END, and the content-type pair is added only when
// one is given. An unbound slot reports CURL_FORMADD_INCOMPLETE.
CURLFORMcode curlFormAddFile(curl_httppost** first, curl_httppost** last, const char* name,
                             const char* path, const char* contentType) {
    auto fn = slot<CurlFormaddFn>(CURL_FN_FORMADD);
    if (fn == nullptr) return CURL_FORMADD_INCOMPLETE;
    if (contentType == nullptr) {
        return fn(first, last, CURLFORM_COPYNAME, name, CURLFORM_FILE, path, CURLFORM_END);
    }
    return fn(first, last, CURLFORM_COPYNAME, name, CURLFORM_FILE, path, CURLFORM_CONTENTTYPE,
              contentType, CURLFORM_END);
}

CURLFORMcode curlFormAddText(curl_httppost** first, curl_httppost** last, const char* name,
                             const std::string& text, const char* contentType) {
    auto fn = slot<CurlFormaddFn>(CURL_FN_FORMADD);
    if (fn == nullptr) return CURL_FORMADD_INCOMPLETE;
    // The length is passed as a long because formadd reads CURLFORM_CONTENTSLENGTH as one, and
    // giving it makes text with a zero byte, such as "a\0b", send all 3 bytes.
    long length = static_cast<long>(text.size());
    if (contentType == nullptr) {
        return fn(first, last, CURLFORM_COPYNAME, name, CURLFORM_COPYCONTENTS, text.c_str(),
                  CURLFORM_CONTENTSLENGTH, length, CURLFORM_END);
    }
    return fn(first, last, CURLFORM_COPYNAME, name, CURLFORM_COPYCONTENTS, text.c_str(),
              CURLFORM_CONTENTSLENGTH, length, CURLFORM_CONTENTTYPE, contentType, CURLFORM_END);
}
