/* Plays an older HTTP library in the loader tests: forwards every entry point to the system's
   libcurl (opened at run time, never linked), but reports a version before 7.85 and answers
   CURLE_UNKNOWN_OPTION to the text forms of the protocol options, as such a library does.
   It counts the bit-mask protocol options it passes on, so a test can see that no transfer went
   out without them, and can be told to refuse one more option, as a library without it would. */
/* The library's own definitions of its varargs functions, not gcc's type-checking macros. */
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>
#include <stdarg.h>
#include <string.h>

static void* real_library(void) {
    static void* handle;
    if (handle == NULL) handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    return handle;
}

static void* real(const char* name) {
    void* library = real_library();
    return library != NULL ? dlsym(library, name) : NULL;
}

static unsigned reported_version = 0x074c01; /* 7.76.1 */
static char reported_text[16] = "7.76.1";
static long protocol_masks_set;
static long redirect_masks_set;
static int refused_option = -1;

void kp_shim_report_version(unsigned version, const char* text) {
    reported_version = version;
    strncpy(reported_text, text, sizeof reported_text - 1);
}
long kp_shim_protocol_masks_set(void) { return protocol_masks_set; }
long kp_shim_redirect_masks_set(void) { return redirect_masks_set; }
/* -1: none refused beyond the text protocol options. */
void kp_shim_refuse_option(int option) { refused_option = option; }

CURL* curl_easy_init(void) {
    CURL* (*fn)(void) = (CURL * (*)(void)) real("curl_easy_init");
    return fn != NULL ? fn() : NULL;
}

CURLcode curl_easy_perform(CURL* handle) {
    CURLcode (*fn)(CURL*) = (CURLcode(*)(CURL*))real("curl_easy_perform");
    return fn != NULL ? fn(handle) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* handle) {
    void (*fn)(CURL*) = (void (*)(CURL*))real("curl_easy_cleanup");
    if (fn != NULL) fn(handle);
}

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    CURLcode (*fn)(CURL*, CURLoption, ...) =
        (CURLcode(*)(CURL*, CURLoption, ...))real("curl_easy_setopt");
    CURLcode result = CURLE_FAILED_INIT;
    va_list args;
    if (option == CURLOPT_PROTOCOLS_STR || option == CURLOPT_REDIR_PROTOCOLS_STR ||
        (int)option == refused_option) {
        return CURLE_UNKNOWN_OPTION;
    }
    if (fn == NULL) return result;
    va_start(args, option);
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        long value = va_arg(args, long);
        if (option == CURLOPT_PROTOCOLS) ++protocol_masks_set;
        if (option == CURLOPT_REDIR_PROTOCOLS) ++redirect_masks_set;
        result = fn(handle, option, value);
    } else if (option < CURLOPTTYPE_OFF_T) {
        result = fn(handle, option, va_arg(args, void*));
    } else if (option < CURLOPTTYPE_BLOB) {
        result = fn(handle, option, va_arg(args, curl_off_t));
    } else {
        result = fn(handle, option, va_arg(args, void*));
    }
    va_end(args);
    return result;
}

void curl_slist_free_all(struct curl_slist* list) {
    void (*fn)(struct curl_slist*) = (void (*)(struct curl_slist*))real("curl_slist_free_all");
    if (fn != NULL) fn(list);
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
    struct curl_slist* (*fn)(struct curl_slist*, const char*) =
        (struct curl_slist * (*)(struct curl_slist*, const char*)) real("curl_slist_append");
    return fn != NULL ? fn(list, text) : NULL;
}

/* Only the response code is ever asked for; it takes a pointer. */
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    CURLcode (*fn)(CURL*, CURLINFO, ...) =
        (CURLcode(*)(CURL*, CURLINFO, ...))real("curl_easy_getinfo");
    va_list args;
    void* out;
    if (fn == NULL) return CURLE_FAILED_INIT;
    va_start(args, info);
    out = va_arg(args, void*);
    va_end(args);
    return fn(handle, info, out);
}

/* The parts the program adds (name, file or text with its length, content type), passed on as
   one CURLFORM_ARRAY. */
CURLFORMcode curl_formadd(struct curl_httppost** first, struct curl_httppost** last, ...) {
    CURLFORMcode (*fn)(struct curl_httppost**, struct curl_httppost**, ...) =
        (CURLFORMcode(*)(struct curl_httppost**, struct curl_httppost**, ...))real("curl_formadd");
    struct curl_forms forms[8];
    int n = 0;
    va_list args;
    if (fn == NULL) return CURL_FORMADD_INCOMPLETE;
    va_start(args, last);
    for (;;) {
        CURLformoption option = (CURLformoption)va_arg(args, int);
        if (option == CURLFORM_END || n == 7) break;
        forms[n].option = option;
        if (option == CURLFORM_CONTENTSLENGTH) {
            forms[n].value = (const char*)(size_t)va_arg(args, long);
        } else {
            forms[n].value = va_arg(args, const char*);
        }
        ++n;
    }
    va_end(args);
    forms[n].option = CURLFORM_END;
    forms[n].value = NULL;
    return fn(first, last, CURLFORM_ARRAY, forms, CURLFORM_END);
}

void curl_formfree(struct curl_httppost* form) {
    void (*fn)(struct curl_httppost*) = (void (*)(struct curl_httppost*))real("curl_formfree");
    if (fn != NULL) fn(form);
}

curl_version_info_data* curl_version_info(CURLversion stamp) {
    static curl_version_info_data older;
    curl_version_info_data* (*fn)(CURLversion) =
        (curl_version_info_data * (*)(CURLversion)) real("curl_version_info");
    curl_version_info_data* data = fn != NULL ? fn(stamp) : NULL;
    if (data == NULL) return NULL;
    older = *data;
    older.version_num = reported_version;
    older.version = reported_text;
    return &older;
}
