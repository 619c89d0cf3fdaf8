/*
 * Discovers a BMC's firmware-update addresses. The constructor copies the connection and reads the
 * BMC type and generation, over local IPMI for bearer-token auth or by a remote query for basic
 * auth. sendQuerytoRedfishService fetches the service address with retries and passes the body to
 * one of two parsers, chosen by type and generation, which fill the inventory, upload, install and
 * rollback addresses. The get*URL accessors run that query lazily whenever their address is empty.
 * A status of -1 makes the retry loop switch the USB-NIC link off and on, and the connection may
 * then take a new address and port.
 */
#include "KPXImplRedfishServiceInfo.h"

#include <chrono>
#include <memory>

#include "KPXImplRedfishSystemInfo.h"
#include "KPXImplUsbnicInterface.h"
#include "KPXRedfishIFBuilder.h"
#include "KPXUsbnicIPMIHelper.h"
#include "RedfishJson.h"
#include "RedfishUpdateCommon.h"
#include "RedfishUtils.h"
#include "platform.h"

namespace {

constexpr int kQueryRetries = 10;
constexpr int kLinkRefreshes = 3;
constexpr int kBusyPauseSeconds = 10;
constexpr std::chrono::seconds kLinkOffPause{10};

// These statuses count as transient, so the query pauses and tries again instead of giving up.
bool isBusyStatus(int64_t status) {
    return status == 500 || status == 503 || status == 401;
}

std::string odataIdOf(const cJSON* object) {
    return GetJsonItemAsString(object, "@odata.id");
}

}  // namespace

// The identity query runs on the caller's connection; m_bmcType and m_generation keep their header
// defaults when it learns nothing.
KPXImplRedfishServiceInfo::KPXImplRedfishServiceInfo(std::string serviceAddress,
                                                     const RedfishConnectionInfo& connection)
    : m_serviceAddress(std::move(serviceAddress)) {
    m_connection.addressFamily = connection.addressFamily;
    m_connection.port = connection.port;
    m_connection.host = connection.host;
    m_connection.auth = connection.auth;
    queryBMCTypeAndGeneration(connection);
}

KPXImplRedfishServiceInfo::~KPXImplRedfishServiceInfo() = default;

// GetConnectedBMCType writes into a copy, and the copy is kept only when the call returns 0. A
// generation read of -1 is only logged, and m_generation is still taken from GenerationCode().
// Auth types other than these two change nothing.
void KPXImplRedfishServiceInfo::queryBMCTypeAndGeneration(const RedfishConnectionInfo& caller) {
    if (caller.auth.authType == REDFISH_AUTH_BEARER_TOKEN) {
        KPXUsbnicIPMIHelper* ipmi = KPXUsbnicIPMIHelper::GetInstance();
        if (ipmi == nullptr) return;
        int kind = m_bmcType;
        if (ipmi->GetConnectedBMCType(kind) == 0) m_bmcType = kind;
        if (ipmi->GetSystemGeneration() == -1) {
            KPX_DEBUG_LOG("Failed to retreive system generation type.");
        }
        m_generation = ipmi->GenerationCode();
    } else if (caller.auth.authType == REDFISH_AUTH_BASIC) {
        m_generation = QueryRemoteSystemGeneration(caller);
    }
}

// An empty host returns the current flag without any request. Parser choice: Trovik above 16G uses
// the YMB parser and Trovik at or below 16G the older one; YMB, or any other type above 16G, uses
// the YMB parser; everything else parses nothing. Only the older parser sets
// m_updateServiceEnabled.
bool KPXImplRedfishServiceInfo::sendQuerytoRedfishService() {
    if (m_connection.host.empty()) {
        KPX_DEBUG_LOG("IP Address Invalid");
        return m_updateServiceEnabled;
    }
    RedfishResponse response;
    const int result = retryQuerytoRedfishService(kQueryRetries, response);
    if (result == RF_SUCCESS) {
        const std::string body = response.bodyText();
        if (m_bmcType == BMC_TYPE_TROVIK) {
            if (m_generation > SYSTEM_GENERATION_16G) {
                parseServiceResponseYMB(body);
            } else {
                parseServiceResponse(body);
            }
        } else if (m_bmcType == BMC_TYPE_YMB || m_generation > SYSTEM_GENERATION_16G) {
            parseServiceResponseYMB(body);
        }
    }
    KPX_DEBUG_LOG("sendQuerytoRedfishService Ret code = %d", result);
    response.ReleaseBuffers();
    return m_updateServiceEnabled;
}

// counter runs from retryCount down to 0 before the loop ends, so 10 gives up to 11 attempts. Busy
// answers pause 10 seconds. A -1 status refreshes the link at most 3 times and then retries at
// once. Any other status ends the loop. A stop before the first attempt returns general failure.
int KPXImplRedfishServiceInfo::retryQuerytoRedfishService(int retryCount,
                                                          RedfishResponse& response) {
    int refreshes = kLinkRefreshes;
    int result = RF_GENERAL_FAILURE;
    for (int counter = retryCount;; --counter) {
        if (RedfishStopping("The update-service query")) break;
        result = GetURL(m_connection, m_serviceAddress, m_connection.auth, &response, true);
        const int status = static_cast<int>(response.httpStatus);
        if (isBusyStatus(response.httpStatus)) {
            KPX_DEBUG_LOG(
                " retryQuerytoRedfishService HTTP Status: %d, RetryCount = %d, sleepSec = %d, "
                "retCode=%d",
                status, counter, kBusyPauseSeconds, result);
            kp::sleep_for(std::chrono::seconds(kBusyPauseSeconds));
        } else if (response.httpStatus == -1) {
            if (refreshes > 0) {
                refreshUsbnicChannel();
                --refreshes;
            }
        } else {
            KPX_DEBUG_LOG(" retryQuerytoRedfishService HTTP Status: %d, RetryCount=%d, retcode=%d",
                          status, counter, result);
            break;
        }
        if (counter <= 0) break;
    }
    return result;
}

void KPXImplRedfishServiceInfo::parseServiceResponse(const std::string& body) {
    redfish_json::Document root = redfish_json::Parse(body);
    if (root) {
        // The flag is true only when the member's string form is exactly "true".
        m_updateServiceEnabled = GetJsonItemAsString(root.get(), "ServiceEnabled") == "true";
        if (const cJSON* inventory = cJSON_GetObjectItem(root.get(), "FirmwareInventory")) {
            m_inventoryURL = AcceptedBmcPath(odataIdOf(inventory), "firmware inventory");
            // With this parser, uploads go to the inventory address and installs go to the target
            // of the first action under Actions.Oem.
            m_uploadURL = m_inventoryURL;
        }
        const cJSON* oem = redfish_json::Member(root.get(), {"Actions", "Oem"});
        if (oem != nullptr && oem->child != nullptr) {
            m_installURL =
                AcceptedBmcPath(GetJsonItemAsString(oem->child, "target"), "install action");
        }
    }
    // The body is logged even when it failed to parse.
    KPX_DEBUG_LOG("sendQueryredfish response = %s", redfish_json::Printed(root.get()).c_str());
}

void KPXImplRedfishServiceInfo::parseServiceResponseYMB(const std::string& body) {
    redfish_json::Document root = redfish_json::Parse(body);
    if (root) {
        if (const cJSON* inventory = cJSON_GetObjectItem(root.get(), "FirmwareInventory")) {
            m_inventoryURL = AcceptedBmcPath(odataIdOf(inventory), "firmware inventory");
        }
        m_installURL =
            AcceptedBmcPath(GetJsonItemAsString(root.get(), "HttpPushUri"), "push address");
        m_uploadURL = AcceptedBmcPath(GetJsonItemAsString(root.get(), "MultipartHttpPushUri"),
                                      "multipart push address");
        // A multipart push address wins: both upload and install use it, multipart mode is
        // switched on, and Trovik also uses it for rollback. Otherwise uploads fall back to
        // HttpPushUri and the rollback address is left as it was.
        if (!m_uploadURL.empty()) {
            m_installURL = m_uploadURL;
            SetMultipartPushEnabled(true);
            if (m_bmcType == BMC_TYPE_TROVIK) m_rollbackURL = m_uploadURL;
        } else {
            m_uploadURL = m_installURL;
            SetMultipartPushEnabled(false);
        }
    }
    KPX_DEBUG_LOG("sendQueryredfish response YMB = %s", redfish_json::Printed(root.get()).c_str());
}

// Returns a reference to the member itself, so a query started here fills the value the caller
// receives. If the query finds nothing, the result is still empty, and each such call repeats the
// whole retried query.
const std::string& KPXImplRedfishServiceInfo::addressOrQuery(const std::string& address) {
    if (address.empty()) sendQuerytoRedfishService();
    return address;
}

std::string KPXImplRedfishServiceInfo::getInventoryURL() {
    return addressOrQuery(m_inventoryURL);
}
std::string KPXImplRedfishServiceInfo::getUploadURL() {
    return addressOrQuery(m_uploadURL);
}
std::string KPXImplRedfishServiceInfo::getInstallURL() {
    return addressOrQuery(m_installURL);
}
std::string KPXImplRedfishServiceInfo::getRollbackURL() {
    return addressOrQuery(m_rollbackURL);
}

// Prefers a direct interface over the IPMI helper and falls back to the builder. It switches the
// link off, waits 10 seconds and switches it on again, and returns 0 on every path.
int KPXImplRedfishServiceInfo::refreshUsbnicChannel() {
    if (RedfishStopping("Refreshing the USB link")) return 0;
    KPX_DEBUG_LOG("Refreshing the usbnic channel connection.");
    IKPXUsbnicInterface* raw = nullptr;
    bool direct = false;
    if (KPXUsbnicIPMIHelper* ipmi = KPXUsbnicIPMIHelper::GetInstance()) {
        raw = new (std::nothrow) KPXImplUsbnicInterface(ipmi);
        direct = raw != nullptr;
    }
    // The builders release the library mutex while they query, so this builder can take it.
    if (raw == nullptr && API_KPX_REDFISH::CreateUsbnicInterface(&raw) != RF_SUCCESS) return 0;
    if (raw == nullptr) return 0;
    std::unique_ptr<IKPXUsbnicInterface> link(raw);
    link->forceDisableInterface();
    kp::sleep_for(kLinkOffPause);
    if (direct) KPX_DEBUG_LOG("USBNIC Connection disabled");
    if (RedfishStopping("Switching the refreshed USB link on")) {
        // The query had the link on: a stop must not leave it off. Switching it on again undoes
        // the switch-off above (the BMC still given its pause, within the undo's budget; no wait
        // for the host's interface); the object that first switched it on still switches it off
        // when it goes.
        if (auto* own = dynamic_cast<KPXImplUsbnicInterface*>(link.get())) {
            kp::pause_while_undoing(kLinkOffPause);
            KPXUsbnicIPMIHelper::Undoing undoing;
            own->setUsbnicState(true);
            own->leaveLinkAsItIs();
        }
        return 0;
    }
    // The port changes only when the new address is adopted, so the host and port stay paired.
    std::string address;
    uint32_t port = 0;
    if (link->forceEnableInterface(&address, &port) == 0 && !address.empty() &&
        AdoptLinkAddress(m_connection, address)) {
        if (direct) KPX_DEBUG_LOG("USBNIC Connection enabled");
        m_connection.port = port;
    }
    return 0;
}
