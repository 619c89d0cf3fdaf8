#include "RedfishPMDetails.h"

#include <cjson/cJSON.h>

#include <array>
#include <cmath>
#include <string>

#include "DebugLog.h"
#include "KPXRedfishCRUDWrapper.h"
#include "KPXUsbnicIPMIHelper.h"
#include "RedfishJson.h"
#include "RedfishPMDetails_testing.h"
#include "RedfishUtils.h"
#include "stop_latch.h"

namespace {

enum Flag : size_t {
    kAllowUpdates = 0,
    kAllowBiosUpdate = 1,
    kAllowTrovikUpdate = 2,
    kAllowJVUpdate = 3,
    kBmcIsTrovik = 4,
    kBmcReady = 5,
};
constexpr size_t kFlagCount = 6;

std::array<bool, kFlagCount>& flags() {
    static std::array<bool, kFlagCount> f = {true, true, true, true, true, true};
    return f;
}

uint32_t mask() {
    uint32_t m = 0;
    for (size_t i = 0; i < kFlagCount; ++i) {
        if (flags()[i]) m |= 1u << i;
    }
    return m;
}

// The brand status as an integer: a number truncated toward zero (saturated at the int range),
// true as 1, anything else 0. cJSON's own integer value is not used: it rounds.
long brandStatus(const cJSON* item) {
    if (cJSON_IsTrue(item)) return 1;
    if (!cJSON_IsNumber(item)) return 0;
    const double value = std::trunc(item->valuedouble);
    if (std::isnan(value)) return 0;
    if (value >= 2147483647.0) return 2147483647;
    if (value <= -2147483648.0) return -2147483647 - 1;
    return static_cast<long>(value);
}

// Why the permissions stayed as they were, in one line of the shared debug log.
void log_unread_permissions(int32_t status) {
    std::string reason;
    if (status == -1) {
        reason = "the BMC did not answer or did not become ready";
    } else if (status == 0) {
        reason = "the Redfish connection could not be set up";
    } else if (status >= 200 && status <= 299) {
        reason = "the BMC's answer (HTTP status " + std::to_string(status) +
                 ") is not JSON with the attributes";
    } else {
        reason = "the BMC answered with HTTP status " + std::to_string(status);
    }
    DebugLog::Instance().Write(__FILE__, __LINE__,
                               "The update permissions could not be read over Redfish: " + reason +
                                   "; the permissions stay as they were");
}

}  // namespace

bool parse_redfish_pm_attributes(const std::string& body) {
    const redfish_json::Document root = redfish_json::Parse(body);
    if (!root) return false;
    const cJSON* attributes = cJSON_GetObjectItem(root.get(), "Attributes");
    if (!cJSON_IsObject(attributes)) return false;
    const cJSON* brand = cJSON_GetObjectItem(attributes, "IDModule.1.BrandStatus");
    if (brand == nullptr || brandStatus(brand) <= 0) return true;
    if (GetJsonItemAsString(attributes, "IDModule.1.AllowBIOSUpdate") != "Enabled") {
        flags()[kAllowBiosUpdate] = false;
    }
    if (GetJsonItemAsString(attributes, "IDModule.1.AllowUpdate") != "Enabled") {
        flags()[kAllowUpdates] = false;
    }
    if (GetJsonItemAsString(attributes, "IDModule.1.AllowTROVIKUpdate") != "Enabled") {
        flags()[kAllowTrovikUpdate] = false;
        flags()[kAllowJVUpdate] = false;
    }
    return true;
}

namespace {

// A ready Trovik that allows nothing: what the update side refuses. 0 would read as "not a
// Trovik" and pass its gate.
constexpr uint32_t kRefused = (1u << kBmcIsTrovik) | (1u << kBmcReady);

// One query, the flags changed as it reads them. What the BMC gave once the run is asked to stop
// (its kind unlearned, no answer) is no reading and changes nothing.
void query_pm_flags() {
    KPXRedfishCRUDOperation operation;
    if (kp::stop_requested()) return;
    if (operation.GetBMCType() != BMC_TYPE_TROVIK) {
        flags()[kBmcIsTrovik] = false;
        flags()[kBmcReady] = false;
        return;
    }
    std::string body;
    const int32_t status =
        operation.ExecuteRedfishCall(REDFISH_REQUEST_GET, kRedfishPMAttributesUri, body, "", "");
    if (kp::stop_requested()) return;
    const bool answered = status >= 200 && status <= 299;
    if (answered && parse_redfish_pm_attributes(body)) return;
    if (status == -1) flags()[kBmcIsTrovik] = true;
    // Updates stay allowed, but a BMC whose attributes were not read is not reported ready.
    flags()[kBmcReady] = false;
    log_unread_permissions(status);
}

}  // namespace

// A run asked to stop, before or during the query, is granted nothing.
uint32_t get_redfish_pm_details() {
    if (kp::stop_requested()) return kRefused;
    try {
        query_pm_flags();
    } catch (...) {
    }
    return kp::stop_requested() ? kRefused : mask();
}

uint32_t RedfishPMFlagsForTesting() { return mask(); }

void ResetRedfishPMDetailsForTesting() {
    flags().fill(true);
    KPXUsbnicIPMIHelper::DestroyInstance();
}
