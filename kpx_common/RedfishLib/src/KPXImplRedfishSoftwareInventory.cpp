/*
 * Lists the components a BMC reports as installed and turns each into a device record.
 * getSoftwareInventory first learns the BMC's kind and generation and, if the connection's wait
 * settings ask for it, waits for a Trovik to be ready. It then fetches the inventory collection,
 * and getDeviceInventoryURLList turns that answer into the addresses to read. The kind and
 * generation decide between one GET and one parser per member, or one GET per OEM collection. In
 * each form only installed members of a kind DeviceRecord::KindOf knows are kept, and
 * standard-form types come from the process-wide ComponentTypeMap.
 */
#include "KPXImplRedfishSoftwareInventory.h"

#include <chrono>
#include <new>

#include "KPXCurlCommon.h"
#include "KPXImplRedfishSystemInfo.h"
#include "KPXUsbnicIPMIHelper.h"
#include "RedfishJson.h"
#include "RedfishLib_testing.h"
#include "RedfishUpdateCommon.h"
#include "RedfishUtils.h"
#include "platform.h"

namespace {

// This fixed collection is read instead of listed members when a Trovik is past the 16th
// generation. The body fetched from the inventory address is then not used for addresses.
constexpr const char kOemCollection[] = "/redfish/v1/UpdateService/Oem/Vesk/VeskSoftwareInventory";
// The busy counter runs from 10 down to 0, so there are up to 11 GETs. Each busy answer is
// followed by a 10-second pause, about 110 seconds at most.
constexpr int kListRetries = 10;
constexpr int kBusyPauseSeconds = 10;
// Long collection bodies are logged in slices of this many characters. A 4500-character body gives
// three lines of 2000, 2000 and 500.
constexpr size_t kLogPiece = 2000;

using redfish_json::Member;

// These statuses count as a BMC that may answer later rather than a final answer, so the listing
// loop asks again.
bool isBusyStatus(int64_t status) {
    return status == 401 || status == 500 || status == 503;
}

std::string text(const cJSON* object, const char* name) {
    return GetJsonItemAsString(object, name);
}

// Ids missing from the map fall back to "FRMW". "159" gives "BIOS" once any inventory object has
// been made, unless the map was cleared since.
std::string componentTypeOf(const std::string& componentId) {
    const auto& map = ComponentTypeMap();
    auto it = map.find(componentId);
    return it != map.end() ? it->second : "FRMW";
}

// The kind is worked out from the component id and the PCI device id. A record of no known kind,
// or a nothrow allocation that fails, gives null, and callers then drop the member.
std::unique_ptr<KPXImplDeviceInfo> deviceIfKnown(DeviceRecord record) {
    record.deviceKind = DeviceRecord::KindOf(record.componentId, record.pciIds.deviceId);
    if (record.deviceKind == DEVICE_KIND_NONE) return nullptr;
    return std::unique_ptr<KPXImplDeviceInfo>(new (std::nothrow)
                                                  KPXImplDeviceInfo(std::move(record)));
}

// An installed member of the standard form: known by its software id, typed by the map.
std::unique_ptr<KPXImplDeviceInfo> softwareComponent(const cJSON* member, const std::string& name) {
    // Standard-form members carry no PCI ids, so pciIds keeps the record's default and the name
    // doubles as the element name.
    DeviceRecord record;
    record.name = name;
    record.elementName = name;
    record.version = text(member, "Version");
    record.componentId = text(member, "SoftwareId");
    record.componentType = componentTypeOf(record.componentId);
    return deviceIfKnown(std::move(record));
}

// Each member's printed "@odata.id" without its quotes, when `keep` accepts the printed text.
template <typename Keep>
AddressList memberAddresses(const std::string& json, Keep keep) {
    AddressList list;
    redfish_json::Document root = redfish_json::Parse(json);
    const cJSON* members = cJSON_GetObjectItem(root.get(), "Members");
    // An unparsable body, or one without Members, gives a count of 0 and an empty list.
    const int count = members != nullptr ? cJSON_GetArraySize(members) : 0;
    for (int i = 0; i < count; ++i) {
        const cJSON* id = cJSON_GetObjectItem(cJSON_GetArrayItem(members, i), "@odata.id");
        if (id == nullptr) continue;
        // The filter sees the printed JSON value, quotes included, so a keep test on "Installed"
        // matches anywhere in the id.
        const std::string printed = redfish_json::Printed(id);
        if (!keep(printed)) continue;
        // A path AcceptedBmcPath refuses comes back empty and is dropped, so the list may be
        // shorter than Members.
        std::string address = AcceptedBmcPath(StripQuotes(printed), "inventory member");
        if (!address.empty()) list.push_back(std::move(address));
    }
    return list;
}

}  // namespace

std::map<std::string, std::string>& ComponentTypeMap() {
    // Allocated once with new and not deleted here, so the map stays usable from code running
    // during static destruction. Every caller shares this one instance.
    static auto* map = new std::map<std::string, std::string>;
    return *map;
}

KPXImplRedfishSoftwareInventory::KPXImplRedfishSoftwareInventory(
    const RedfishConnectionInfo& connection, std::string inventoryAddress)
    : m_inventoryURL(std::move(inventoryAddress)) {
    // Copied field by field, so the record's BMC kind is left out. jobWaitStatus is a pointer, so
    // the wait settings stay the caller's and must outlive this object.
    m_connection.addressFamily = connection.addressFamily;
    m_connection.port = connection.port;
    m_connection.host = connection.host;
    m_connection.auth = connection.auth;
    m_connection.jobWaitStatus = connection.jobWaitStatus;
    // emplace leaves an existing entry untouched. A "159" mapped elsewhere earlier keeps its type,
    // and repeated constructions add nothing.
    ComponentTypeMap().emplace("159", "BIOS");
}

KPXImplRedfishSoftwareInventory::~KPXImplRedfishSoftwareInventory() = default;

int KPXImplRedfishSoftwareInventory::notImplemented() {
    KPX_DEBUG_LOG("Not Implemented");
    return RF_GENERAL_FAILURE;
}

int KPXImplRedfishSoftwareInventory::queryBMCTypeAndGeneration() {
    // Bearer-token connections ask the local BMC over IPMI. Basic-auth connections ask the remote
    // system's generation over Redfish and keep whatever kind is stored, 1 unless an earlier IPMI
    // query changed it. Any other auth type changes nothing and still succeeds.
    if (m_connection.auth.authType == REDFISH_AUTH_BEARER_TOKEN) {
        KPXUsbnicIPMIHelper* ipmi = KPXUsbnicIPMIHelper::GetInstance();
        int kind = m_bmcType;
        if (ipmi == nullptr || ipmi->GetConnectedBMCType(kind) != 0) {
            KPX_DEBUG_LOG("Failed to retreive BMC type.");
            return RF_GENERAL_FAILURE;
        }
        // The kind is stored only after the IPMI query succeeded, so a failure leaves the previous
        // kind in place.
        m_bmcType = kind;
        if (ipmi->GetSystemGeneration() == -1) {
            KPX_DEBUG_LOG("Failed to retreive system generation type.");
            return RF_GENERAL_FAILURE;
        }
        m_generation = ipmi->GenerationCode();
    } else if (m_connection.auth.authType == REDFISH_AUTH_BASIC) {
        m_generation = QueryRemoteSystemGeneration(m_connection);
    }
    return RF_SUCCESS;
}

int KPXImplRedfishSoftwareInventory::waitForTrovik() {
    const JobWaitStatusInfo* settings = m_connection.jobWaitStatus;
    // The wait applies only to a Trovik whose connection has settings asking for the ready check;
    // otherwise this passes at once.
    if (m_bmcType != BMC_TYPE_TROVIK || settings == nullptr || !settings->trovikReadyCheck) {
        return RF_SUCCESS;
    }
    KPX_DEBUG_LOG("Setting the jobwaitstatusinfo to = %d", settings->maxReadyWaitSeconds);
    KPXImplRedfishSystemInfo info(m_connection);
    // Only RF_GENERAL_FAILURE stops the listing; any other code from the wait counts as ready.
    if (info.waitTillTrovikReady() == RF_GENERAL_FAILURE) {
        KPX_DEBUG_LOG("Trovik is not Ready status : %d", RF_GENERAL_FAILURE);
        return RF_GENERAL_FAILURE;
    }
    return RF_SUCCESS;
}

int KPXImplRedfishSoftwareInventory::getSoftwareInventory(IKPXRedfishInventoryResult** result) {
    // The kind and generation are asked again on every listing, because both choose the list form
    // and the parser. If either step fails, *result is left as the caller passed it.
    int code = queryBMCTypeAndGeneration();
    if (code == RF_SUCCESS) code = waitForTrovik();
    if (code != RF_SUCCESS) return code;
    // From here on, a null *result with RF_SUCCESS means no listing. That happens for a BMC kind
    // with no list form, or when the result object could not be allocated.
    if (result != nullptr) *result = nullptr;
    std::optional<AddressList> list;
    code = getDeviceInventoryURLList(list);
    if (code != RF_SUCCESS || !list) return code;
    std::unique_ptr<KPXImplRedfishInventoryResult> made(new (std::nothrow)
                                                            KPXImplRedfishInventoryResult);
    if (!made) return RF_SUCCESS;
    // A Trovik past 16G has its addresses read whole as OEM collections. Every other form reads
    // each member address with its own GET.
    DeviceList devices = m_bmcType == BMC_TYPE_TROVIK && m_generation > SYSTEM_GENERATION_16G
                             ? parseOemSoftwareInventory(*list)
                             : getDeviceInfoList(*list);
    made->appendDevices(std::move(devices));
    if (result != nullptr) *result = made.release();
    return RF_SUCCESS;
}

int KPXImplRedfishSoftwareInventory::getDeviceInventoryURLList(std::optional<AddressList>& list) {
    list.reset();
    RedfishResponse response;
    // Collections can be large, so this answer gets the collection body limit rather than the
    // limit left in place for single members.
    response.bodyLimit = kRedfishCollectionAnswerLimit;
    int result = RF_GENERAL_FAILURE;
    // GetURL's result from the last try is kept. A stop request ends the wait early with that
    // result, and a busy answer on the last try is still passed on after its pause.
    for (int counter = kListRetries;; --counter) {
        result = GetURL(m_connection, m_inventoryURL, m_connection.auth, &response, true);
        if (!isBusyStatus(response.httpStatus)) break;
        KPX_DEBUG_LOG(" getDeviceInventoryURLList HTTP Status: %d, sleepSec = %d, retCount = %d",
                      static_cast<int>(response.httpStatus), kBusyPauseSeconds, counter);
        if (RedfishStopping("The inventory query")) break;
        kp::sleep_for(std::chrono::seconds(kBusyPauseSeconds));
        if (counter <= 0) break;
    }
    // Only a successful transfer yields a list. A failed one, or a kind other than Trovik or YMB,
    // leaves list empty, so the caller stops without reading members.
    if (result == RF_SUCCESS) {
        if (m_bmcType == BMC_TYPE_TROVIK && m_generation <= SYSTEM_GENERATION_16G) {
            list = listInstalledMemberAddresses(response.bodyText());
        } else if (m_bmcType == BMC_TYPE_TROVIK) {
            list = AddressList{kOemCollection};
        } else if (m_bmcType == BMC_TYPE_YMB) {
            list = listMemberAddresses(response.bodyText());
        }
    }
    KPX_DEBUG_LOG("getDeviceInventoryURLList retCode = %d, HTTP Status: %d", result,
                  static_cast<int>(response.httpStatus));
    // The addresses were already copied out of the body, so the buffers can be released before
    // returning.
    response.ReleaseBuffers();
    return result;
}

AddressList KPXImplRedfishSoftwareInventory::listMemberAddresses(const std::string& json) {
    return memberAddresses(json, [](const std::string&) { return true; });
}

AddressList KPXImplRedfishSoftwareInventory::listInstalledMemberAddresses(const std::string& json) {
    return memberAddresses(json, [](const std::string& printed) {
        return printed.find("Installed") != std::string::npos;
    });
}

std::unique_ptr<KPXImplDeviceInfo> KPXImplRedfishSoftwareInventory::parseMember(
    const std::string& json) const {
    // This dispatch mirrors the list choice. getSoftwareInventory never reaches the past-16G
    // Trovik branch here, because it reads those through parseOemSoftwareInventory.
    if (m_bmcType == BMC_TYPE_TROVIK) {
        return m_generation <= SYSTEM_GENERATION_16G ? parseDeviceInfoOem(json)
                                                     : parseDeviceInfoByName(json);
    }
    if (m_bmcType == BMC_TYPE_YMB) return parseDeviceInfoByInstanceType(json);
    return nullptr;
}

int KPXImplRedfishSoftwareInventory::getDeviceInfo(const std::string& address,
                                                   std::unique_ptr<KPXImplDeviceInfo>& device) {
    device.reset();
    RedfishResponse response;
    // No body limit is set for a single member, and the HTTP status is only logged. When GetURL
    // succeeds, the parser decides, and an answer it cannot use leaves device null while still
    // returning success.
    const int result = GetURL(m_connection, address, m_connection.auth, &response, true);
    if (result != RF_SUCCESS) return result;
    device = parseMember(response.bodyText());
    KPX_DEBUG_LOG("HTTP Status: %d", static_cast<int>(response.httpStatus));
    return RF_SUCCESS;
}

DeviceList KPXImplRedfishSoftwareInventory::getDeviceInfoList(const AddressList& list) {
    DeviceList devices;
    for (const std::string& address : list) {
        std::unique_ptr<KPXImplDeviceInfo> device;
        // A member whose GET fails, or that yields no device, is skipped; the rest keep their
        // order.
        if (getDeviceInfo(address, device) == RF_SUCCESS && device) {
            devices.push_back(std::move(device));
        }
    }
    return devices;
}

std::unique_ptr<KPXImplDeviceInfo> KPXImplRedfishSoftwareInventory::parseDeviceInfoOem(
    const std::string& json) {
    redfish_json::Document root = redfish_json::Parse(json);
    if (!root) return nullptr;
    DeviceRecord record;
    record.name = text(root.get(), "Name");
    record.version = text(root.get(), "Version");
    const cJSON* oem = Member(root.get(), {"Oem", "Vesk", "VeskSoftwareInventory"});
    // Without the Oem.Vesk.VeskSoftwareInventory section there is no device, even though Name and
    // Version were read.
    if (oem == nullptr) return nullptr;
    record.elementName = text(oem, "ElementName");
    record.componentId = text(oem, "ComponentID");
    record.componentType = text(oem, "ComponentType");
    record.pciIds = {text(oem, "DeviceID"), text(oem, "SubDeviceID"), text(oem, "VendorID"),
                     text(oem, "SubVendorID")};
    return deviceIfKnown(std::move(record));
}

std::unique_ptr<KPXImplDeviceInfo> KPXImplRedfishSoftwareInventory::parseDeviceInfoByName(
    const std::string& json) {
    redfish_json::Document root = redfish_json::Parse(json);
    if (!root) return nullptr;
    const std::string name = text(root.get(), "Name");
    const std::string id = text(root.get(), "Id");
    KPX_DEBUG_LOG("Name : [%s]   Id : [%s]", name.c_str(), id.c_str());
    // Here "Installed" may appear anywhere within Id, unlike the exact InstanceType match used for
    // the YMB. A missing Id logs an error, while an Id without the word is dropped quietly.
    if (id.find("Installed") == std::string::npos) {
        if (id.empty()) KPX_DEBUG_LOG("Error reading Instance Type for component");
        return nullptr;
    }
    return softwareComponent(root.get(), name);
}

std::unique_ptr<KPXImplDeviceInfo> KPXImplRedfishSoftwareInventory::parseDeviceInfoByInstanceType(
    const std::string& json) {
    redfish_json::Document root = redfish_json::Parse(json);
    if (!root) return nullptr;
    const std::string description = text(root.get(), "Description");
    const cJSON* oem = cJSON_GetObjectItem(root.get(), "Oem");
    std::string instanceType;
    // When a VeskOpenBMC section exists, only its nested inventory object is read, with no
    // fallback to Oem.Vesk.
    if (const cJSON* openBmc = cJSON_GetObjectItem(oem, "VeskOpenBMC")) {
        instanceType =
            text(cJSON_GetObjectItem(openBmc, "VeskOpenBMCSoftwareInventory"), "InstanceType");
    } else {
        instanceType = text(cJSON_GetObjectItem(oem, "Vesk"), "InstanceType");
    }
    if (!instanceType.empty()) {
        KPX_DEBUG_LOG("Instance Type for component (%s) is : %s", description.c_str(),
                      instanceType.c_str());
    }
    // Only the exact value "Installed" passes, and the Description becomes both name and element
    // name.
    if (instanceType != "Installed") {
        if (instanceType.empty()) KPX_DEBUG_LOG("Error reading Instance Type for component");
        return nullptr;
    }
    return softwareComponent(root.get(), description);
}

void KPXImplRedfishSoftwareInventory::parseOemCollection(const std::string& json,
                                                         DeviceList& devices) {
    redfish_json::Document root = redfish_json::Parse(json);
    // Members carry their fields inline, so no further GETs are needed; an unparsable body adds
    // nothing.
    const cJSON* members = cJSON_GetObjectItem(root.get(), "Members");
    const int count = members != nullptr ? cJSON_GetArraySize(members) : 0;
    for (int i = 0; i < count; ++i) {
        const cJSON* member = cJSON_GetArrayItem(members, i);
        const std::string elementName = text(member, "ElementName");
        const std::string status = text(member, "Status");
        KPX_DEBUG_LOG("Name : [%s]   Id : [%s]", elementName.c_str(), status.c_str());
        if (status != "Installed") continue;
        DeviceRecord record;
        record.name = elementName;
        record.elementName = elementName;
        record.version = text(member, "Version");
        record.componentId = text(member, "ComponentID");
        record.componentType = text(member, "ComponentType");
        KPX_DEBUG_LOG("cmpType : [%s]", record.componentType.c_str());
        record.pciIds = {text(member, "DeviceID"), text(member, "SubDeviceID"),
                         text(member, "VendorID"), text(member, "SubVendorID")};
        // Devices are appended to the caller's list, so the logged size also counts devices from
        // earlier collections in the same call.
        if (auto device = deviceIfKnown(std::move(record))) devices.push_back(std::move(device));
        KPX_DEBUG_LOG("Device list : [%d]", static_cast<int>(devices.size()));
    }
}

DeviceList KPXImplRedfishSoftwareInventory::parseOemSoftwareInventory(const AddressList& list) {
    DeviceList devices;
    for (const std::string& address : list) {
        RedfishResponse response;
        response.bodyLimit = kRedfishCollectionAnswerLimit;
        // A collection whose GET fails is skipped, and the remaining addresses are still read.
        if (GetURL(m_connection, address, m_connection.auth, &response, true) != RF_SUCCESS) {
            continue;
        }
        const std::string body = response.bodyText();
        KPX_DEBUG_LOG("VeskSoftwareInventory response : ------[");
        for (size_t at = 0; at < body.size(); at += kLogPiece) {
            KPX_DEBUG_LOG("%s", body.substr(at, kLogPiece).c_str());
        }
        KPX_DEBUG_LOG("]------");
        parseOemCollection(body, devices);
    }
    return devices;
}

void ResetComponentTypeMapForTesting() {
    // This also removes "159", which comes back only when the next inventory object is
    // constructed.
    ComponentTypeMap().clear();
}
