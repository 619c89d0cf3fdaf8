// One IPMI request and its answer, filled by the caller (cleared to zero first) and completed in
// place by KVTIPMIInterfaceImpl::IPMIRequest. Byte 0 of the request is the network function
// (not shifted), byte 1 the command, then the data; byte 0 of the response is the answer's
// network function, byte 1 its command, byte 2 the completion code, then the data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "KVTIPMIConfig.h"

inline constexpr unsigned kIPMIMaxRequestBytes = 255;
inline constexpr unsigned kIPMIMaxResponseBytes = 255;

struct IPMIRequestRecord {
    // May be null: the session then puts its own settings here.
    IPMISessionSettings* settings;
    // Network function, command and data: 2 to 255.
    uint32_t requestLength;
    // In: what the caller expects (only the request dump reads it). Out: the bytes received,
    // written only when an answer was accepted.
    uint32_t responseLength;
    uint8_t request[kIPMIMaxRequestBytes];
    uint8_t response[kIPMIMaxResponseBytes];
};

static_assert(sizeof(IPMIRequestRecord) == 528);
static_assert(offsetof(IPMIRequestRecord, request) == 16);
static_assert(offsetof(IPMIRequestRecord, response) == 271);

// Status of the library's operations.
inline constexpr unsigned IPMI_STATUS_SUCCESS = 0;
// Initialize: the kernel modules were missing and could not be loaded.
inline constexpr unsigned IPMI_STATUS_DRIVER_NOT_LOADED = 1;
inline constexpr unsigned IPMI_STATUS_INVALID_PARAMETER = 257;
inline constexpr unsigned IPMI_STATUS_DEVICE_ERROR = 320;
