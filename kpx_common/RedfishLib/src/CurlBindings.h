// The HTTP library's entry points as the program binds them at run time. The library is never
// linked: its headers serve for constants and types only, and every call goes through the
// function-pointer table below. Its setopt/getinfo/formadd are C varargs, so each is reached
// only through a wrapper that passes exactly the type the option takes.
#pragma once

#include <curl/curl.h>

#include <array>
#include <string>

enum CurlFunctionId : int {
    CURL_FN_EASY_INIT = 0,
    CURL_FN_EASY_PERFORM = 1,
    CURL_FN_EASY_CLEANUP = 2,
    CURL_FN_EASY_SETOPT = 3,
    CURL_FN_SLIST_FREE_ALL = 4,
    CURL_FN_SLIST_APPEND = 5,
    CURL_FN_EASY_GETINFO = 6,
    CURL_FN_FORMADD = 7,
    CURL_FN_FORMFREE = 8,
    CURL_FN_VERSION_INFO = 9,
    CURL_FN_COUNT = 10,
};

// The project's own types of the nine entry points.
using CurlEasyInitFn = CURL* (*)();
using CurlEasyPerformFn = CURLcode (*)(CURL*);
using CurlEasyCleanupFn = void (*)(CURL*);
using CurlEasySetoptFn = CURLcode (*)(CURL*, CURLoption, ...);
using CurlSlistFreeAllFn = void (*)(curl_slist*);
using CurlSlistAppendFn = curl_slist* (*)(curl_slist*, const char*);
using CurlEasyGetinfoFn = CURLcode (*)(CURL*, CURLINFO, ...);
using CurlFormaddFn = CURLFORMcode (*)(curl_httppost**, curl_httppost**, ...);
using CurlFormfreeFn = void (*)(curl_httppost*);
using CurlVersionInfoFn = curl_version_info_data* (*)(CURLversion);

// Stores one bound entry point under its id (logs and drops an id outside the table).
void setCurlFunction(int id, void* entry);
// True when every slot is filled.
bool curlFunctionsBound();
// Test use: empties the table.
void clearCurlFunctionsForTesting();

// Calls through the table; each returns a failure (null, an error code) when its slot is empty.
CURL* curlEasyInit();
CURLcode curlEasyPerform(CURL* handle);
void curlEasyCleanup(CURL* handle);
curl_slist* curlSlistAppend(curl_slist* list, const char* line);
void curlSlistFreeAll(curl_slist* list);
void curlFormfree(curl_httppost* form);
// The library's version as 0xXXYYZZ and as text; 0 and empty when it cannot say.
unsigned curlVersionNumber();
std::string curlVersionText();

// Typed setopt: each refuses (CURLE_BAD_FUNCTION_ARGUMENT) an option of another type.
CURLcode curlSetLong(CURL* handle, CURLoption option, long value);
CURLcode curlSetOffT(CURL* handle, CURLoption option, curl_off_t value);
// String options; null resets the option (for the trust anchors: "none").
CURLcode curlSetString(CURL* handle, CURLoption option, const char* value);
CURLcode curlSetPointer(CURL* handle, CURLoption option, void* value);
CURLcode curlSetSlist(CURL* handle, CURLoption option, curl_slist* list);
CURLcode curlSetForm(CURL* handle, curl_httppost* form);
using CurlDataCallback = size_t (*)(char*, size_t, size_t, void*);
CURLcode curlSetCallback(CURL* handle, CURLoption option, CurlDataCallback callback);
// CURLOPT_XFERINFOFUNCTION: called as the transfer goes on (about once a second while nothing
// moves); a result other than 0 aborts the transfer.
using CurlXferInfoCallback = int (*)(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
CURLcode curlSetXferInfo(CURL* handle, CurlXferInfoCallback callback);

CURLcode curlGetResponseCode(CURL* handle, long* code);

// One form part: a file the library reads during the transfer (its name is sent as well), or a
// text; each with an optional content type (null for none).
CURLFORMcode curlFormAddFile(curl_httppost** first, curl_httppost** last, const char* name,
                             const char* path, const char* contentType);
CURLFORMcode curlFormAddText(curl_httppost** first, curl_httppost** last, const char* name,
                             const std::string& text, const char* contentType);
