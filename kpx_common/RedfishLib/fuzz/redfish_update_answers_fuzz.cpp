// Answers of a BMC's update service, inventory, tasks and jobs read by the update services'
// parsers: whatever the bytes, every address kept is a plain path on the BMC, every device has a
// kind, and states come out lower-cased with results from the known set.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "KPXImplRedfishServiceInfo.h"
#include "KPXImplRedfishSoftwareInventory.h"
#include "KPXImplRedfishSoftwareUpdate.h"
#include "RedfishJson.h"
#include "RedfishUtils.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

bool lowerCase(const std::string& text) {
    for (char c : text) {
        if (c >= 'A' && c <= 'Z') return false;
    }
    return true;
}

void checkAddress(const std::string& address) {
    check(address.empty() || IsSafeBmcPath(address));
}

void checkDevice(const KPXImplDeviceInfo* device) {
    if (device == nullptr) return;
    const DeviceRecord& r = device->record();
    check(r.deviceKind == DeviceRecord::KindOf(r.componentId, r.pciIds.deviceId));
    check(r.deviceKind != DEVICE_KIND_NONE);
}

// No host and no IPMI road: nothing is ever sent.
RedfishConnectionInfo nowhere() {
    RedfishConnectionInfo connection;
    connection.auth.authType = 7;
    return connection;
}

void serviceAnswers(const std::string& text) {
    KPXImplRedfishServiceInfo service("/redfish/v1/UpdateService", nowhere());
    service.parseServiceResponse(text);
    service.parseServiceResponseYMB(text);
    checkAddress(service.getInventoryURL());
    checkAddress(service.getUploadURL());
    checkAddress(service.getInstallURL());
    checkAddress(service.getRollbackURL());
}

void inventoryAnswers(const std::string& text) {
    using Inventory = KPXImplRedfishSoftwareInventory;
    checkDevice(Inventory::parseDeviceInfoOem(text).get());
    checkDevice(Inventory::parseDeviceInfoByName(text).get());
    checkDevice(Inventory::parseDeviceInfoByInstanceType(text).get());
    for (const auto& address : Inventory::listMemberAddresses(text)) check(IsSafeBmcPath(address));
    for (const auto& address : Inventory::listInstalledMemberAddresses(text)) {
        check(IsSafeBmcPath(address) && address.find("Installed") != std::string::npos);
    }
    DeviceList devices;
    Inventory::parseOemCollection(text, devices);
    for (const auto& device : devices) checkDevice(device.get());
}

void taskAnswers(const std::string& text) {
    using Update = KPXImplRedfishSoftwareUpdate;
    static const std::set<int> results = {0, 2, 88, 0xE000, 0xE006, 0xE007, 0xE008, 0xE009, 0xE00D};
    TaskReading reading;
    const int parsed = Update::parseJobStatus(text, reading);
    check(lowerCase(reading.taskState) && lowerCase(reading.jobState) &&
          lowerCase(reading.taskStatus));
    if (parsed == 0) {
        check(!reading.taskState.empty() && !reading.jobState.empty());
        check(results.count(Update::validatejobstatus(reading.taskState, reading.jobState,
                                                      reading.taskStatus, reading.messageId)) == 1);
    }
    std::string jobState, jobStatus;
    if (Update::ParseJobURI(text, jobState, jobStatus) == 0) {
        check(!jobState.empty() && lowerCase(jobState) && lowerCase(jobStatus));
    }
    std::string taskState, taskStatus;
    if (Update::parseJobStatusYMB(text, taskState, taskStatus) == 0) {
        static Update update(nowhere(), "", "", "", "");
        check(results.count(update.checkTaskState(taskState, taskStatus)) == 1);
    }
    check(results.count(Update::checkTaskCompletion(taskState, taskStatus)) == 1);
}

// The values of a tree and its deepest nesting (the outermost value at depth 0).
void measure(const cJSON* node, size_t depth, size_t& values, size_t& deepest) {
    for (; node != nullptr; node = node->next) {
        ++values;
        if (node->child != nullptr) {
            deepest = std::max(deepest, depth + 1);
            measure(node->child, depth + 1, values, deepest);
        }
    }
}

// The bounds are checked on the text's shape: it must never count fewer values or levels than
// the tree the library makes of it.
void shapeBoundsTheTree(const std::string& text) {
    const redfish_json::Document root(cJSON_Parse(text.c_str()));
    if (!root) return;
    size_t values = 0;
    size_t deepest = 0;
    measure(root.get(), 0, values, deepest);
    const redfish_json::Shape shape = redfish_json::ShapeOf(text);
    check(shape.values >= values && shape.depth >= deepest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static KPXImplRedfishSoftwareInventory once(nowhere(), "");  // the component-type entry
    (void)once;
    const std::string text(reinterpret_cast<const char*>(data), size);
    serviceAnswers(text);
    inventoryAnswers(text);
    taskAnswers(text);
    shapeBoundsTheTree(text);
    return 0;
}
