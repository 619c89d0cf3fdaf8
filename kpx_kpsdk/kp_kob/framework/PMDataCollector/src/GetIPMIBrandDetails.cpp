#include "GetIPMIBrandDetails.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "GetIPMIBrandDetails_testing.h"
#include "IPMIRequestRecord.h"
#include "KVTIPMIConfig_testing.h"
#include "KVTIPMIInterfaceImpl.h"
#include "KVTIPMILogging.h"
#include "KVTLog_testing.h"
#include "platform.h"
#include "stop_latch.h"

namespace {

KVTIPMIInterfaceImpl* g_ipmi = nullptr;
LockdownStatus g_lockdown;

// Response byte 2 is the completion code; data follows from byte 3.
constexpr unsigned kCompletionCode = 2;
constexpr unsigned kNameStart = 5;

constexpr uint8_t kCodeInvalidCommand = 0xC1;
// Generation codes of 17th-generation servers.
constexpr uint8_t kFirst17GCode = 0x60;
constexpr uint8_t kLast17GCode = 0x62;

constexpr std::chrono::seconds kPauseBeforeEnd{3};

// A cleared record holding `bytes`, expecting `expected` response bytes.
IPMIRequestRecord request(std::initializer_list<uint8_t> bytes, uint32_t expected) {
    IPMIRequestRecord record{};
    record.requestLength = static_cast<uint32_t>(bytes.size());
    record.responseLength = expected;
    std::memcpy(record.request, bytes.begin(), bytes.size());
    return record;
}

// Through the instance the pointer holds; a query without one gets the library's answer to a
// request it cannot place. A request that undoes (the end and close of a secure-update session)
// goes out whether or not the run is stopping.
unsigned send_undo(IPMIRequestRecord& record) {
    if (g_ipmi == nullptr) return IPMI_STATUS_INVALID_PARAMETER;
    return g_ipmi->IPMIRequest(&record);
}

// Any other request: once the run is asked to stop, none goes out and the query fails as
// unanswered (no BMC reset, no new session, no reading taken for the run's verdicts).
unsigned send(IPMIRequestRecord& record) {
    if (kp::stop_requested()) return IPMI_STATUS_DEVICE_ERROR;
    return send_undo(record);
}

uint8_t code_of(const IPMIRequestRecord& record) {
    return record.response[kCompletionCode];
}

// A malloc'd, NUL-ended copy of `length` bytes at `text`, or null.
char* heap_copy(const char* text, size_t length) {
    auto* copy = static_cast<char*>(std::calloc(length + 1, 1));
    if (copy != nullptr) std::memcpy(copy, text, length);
    return copy;
}

// The text from response byte 5 up to its first zero byte, bounded by the record: a full-length
// answer leaves no zero byte behind it.
char* name_from(const IPMIRequestRecord& record) {
    const auto* start = reinterpret_cast<const char*>(record.response + kNameStart);
    return heap_copy(start, strnlen(start, kIPMIMaxResponseBytes - kNameStart));
}

// One of the product texts, or null.
char* query_name(uint8_t selector, uint32_t expected) {
    IPMIRequestRecord record = request({0x30, 0xA9, selector, 0x00, 0x00, 0x00}, expected);
    if (send(record) != IPMI_STATUS_SUCCESS || code_of(record) != 0) return nullptr;
    return name_from(record);
}

// A text for "%s", null shown as empty.
const char* shown(const char* text) {
    return text != nullptr ? text : "";
}

uint8_t low(uint16_t value) {
    return static_cast<uint8_t>(value & 0xFFU);
}
uint8_t high(uint16_t value) {
    return static_cast<uint8_t>(value >> 8);
}

}  // namespace

bool InitIPMILibrary() {
    if (g_ipmi == nullptr) g_ipmi = new (std::nothrow) KVTIPMIInterfaceImpl();
    if (g_ipmi != nullptr && g_ipmi->Initialize(static_cast<const IPMISessionSettings*>(nullptr)) ==
                                 IPMI_STATUS_SUCCESS) {
        return true;
    }
    KVTIPMI_LOG(KVT_LOG_ERROR, "KVT IPMI Intialization Failed\n");
    return false;
}

int ReleaseIPMILibrary() {
    if (g_ipmi == nullptr) return 1;
    g_ipmi->Release();
    delete g_ipmi;
    g_ipmi = nullptr;
    return 1;
}

bool send_trovik_reset_cmd() {
    KVTIPMI_LOG(KVT_LOG_INFO, "Entering send_trovik_reset_cmd function");
    IPMIRequestRecord record = request({0x06, 0x02}, 10);
    return send(record) == IPMI_STATUS_SUCCESS;
}

LockdownStatus getlockdownstatus() {
    KVTIPMI_LOG(KVT_LOG_INFO, "Entering getlockdownstatus function");
    IPMIRequestRecord record = request({0x30, 0xD0, 0x01, 0x29, 0x08, 0x00, 0x00, 0x00}, 32);
    if (send(record) == IPMI_STATUS_SUCCESS) {
        const uint8_t code = code_of(record);
        if (code == 0) {
            g_lockdown = {record.response[10] != 0, 0};
        } else if (code == 0x01 || code == 0x03 || code == 0x05 || code == kCodeInvalidCommand) {
            g_lockdown = {false, code};
        }
    }
    KVTIPMI_LOG(KVT_LOG_INFO, "Exiting getlockdownstatus function");
    return g_lockdown;
}

int GetPMStatus() {
    KVTIPMI_LOG(KVT_LOG_INFO, "Entered GetPMStatus Command ");
    IPMIRequestRecord record = request({0x30, 0xA9, 0x12, 0x00, 0x00, 0x00}, 32);
    if (send(record) != IPMI_STATUS_SUCCESS) return 0;
    switch (code_of(record)) {
        case 0x00:
            return record.responseLength < 2 ? 0 : record.response[5];
        case 0x01:
        case 0x03:
        case kCodeInvalidCommand:
            return 0;
        case 0x05:
            return 1;
        default:
            return -1;
    }
}

char* GetProductName() {
    char* name = query_name(0x14, 22);
    KVTIPMI_LOG(KVT_LOG_DEBUG, "Product Name is %s", shown(name));
    return name;
}

char* GetDefaultProductName() {
    char* name = query_name(0x13, 23);
    KVTIPMI_LOG(KVT_LOG_DEBUG, "Default Product Name is %s", shown(name));
    return name;
}

char* GetDefaultSystemID() {
    IPMIRequestRecord record = request({0x06, 0x59, 0x00, 0xC9, 0x00, 0x00}, 5);
    if (send(record) != IPMI_STATUS_SUCCESS || code_of(record) != 0) return nullptr;
    const unsigned id = record.response[4] | (unsigned{record.response[5]} << 8);
    char text[8] = {};
    const int length = std::snprintf(text, sizeof text, "%04X", id);
    char* copy = heap_copy(text, static_cast<size_t>(length));
    KVTIPMI_LOG(KVT_LOG_DEBUG, "System ID is %s", shown(copy));
    return copy;
}

bool check_is_system_17G() {
    IPMIRequestRecord record = request({0x30, 0xBD}, 9);
    if (send(record) != IPMI_STATUS_SUCCESS || code_of(record) != 0) return false;
    const uint8_t generation = record.response[8];
    KVTIPMI_LOG(KVT_LOG_DEBUG, "System Gen code = %d\n", generation);
    return generation >= kFirst17GCode && generation <= kLast17GCode;
}

unsigned EndSecureUpdate(uint16_t handle) {
    KVTIPMI_LOG(KVT_LOG_DEBUG, "In SEBrandDetails::EndSecureUpdate Function");
    IPMIRequestRecord record =
        request({0x30, 0xA2, 0x23, low(handle), high(handle), 0x00, 0x00, 0x00, 0x00}, 32);
    return send_undo(record);
}

unsigned CloseVexilSession(uint16_t handle) {
    KVTIPMI_LOG(KVT_LOG_DEBUG, "In IPMIBrandDetails::CloseVexilSession Function");
    IPMIRequestRecord record =
        request({0x30, 0xA2, 0x01, low(handle), high(handle), 0x00, 0x00}, 5);
    return send_undo(record);
}

int GetBrandInformationPath() {
    IPMIRequestRecord record =
        request({0x30, 0xA2, 0x21, 0xFA, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 32);
    if (send(record) != IPMI_STATUS_SUCCESS) return 0;
    if (code_of(record) != 0) {
        KVTIPMI_LOG(KVT_LOG_DEBUG,
                    "GetBrandInformationPath:Begin Secure Vexil Update Command Failed");
        return 0;
    }
    const uint8_t handle_low = record.response[5];
    const uint8_t handle_high = record.response[6];
    if (handle_low == 0 || handle_high == 0) return 0;
    const auto handle = static_cast<uint16_t>(handle_low | (handle_high << 8));
    // The session is open: the pause before its end is part of ending it.
    kp::pause_while_undoing(kPauseBeforeEnd);
    // The session is closed whatever the end request did; the end request's failure is the
    // one reported.
    const unsigned ended = EndSecureUpdate(handle);
    CloseVexilSession(handle);
    if (ended != IPMI_STATUS_SUCCESS) {
        KVTIPMI_LOG(KVT_LOG_DEBUG, "GetBrandInformationPath: EndVexilUpdate IPMIRequest Failed");
    } else {
        KVTIPMI_LOG(KVT_LOG_DEBUG,
                    "GetBrandInformationPath: SecureVexilUpdate & EndVexilUpdate Successful");
    }
    return 0;
}

void ResetIPMIBrandDetailsForTesting() {
    delete g_ipmi;
    g_ipmi = nullptr;
    KVTIPMISessionHandler::DestroyInstance();
    g_lockdown = {};
    ResetKVTIPMIConfigForTesting();
    ResetLevelledLoggerForTesting();
}
