// Builders of the update-service objects, in the frame of the library's other builders.
#include <memory>
#include <new>

#include "KPXImplRedfishServiceInfo.h"
#include "KPXImplRedfishSoftwareInventory.h"
#include "KPXImplRedfishSoftwareUpdate.h"
#include "KPXImplRedfishSystemAction.h"
#include "KPXRedfishIFBuilder.h"

namespace {

// Path of the service-information object made for every update builder; the inventory, install,
// upload and rollback addresses are read from the resource at this path.
constexpr const char kUpdateService[] = "/redfish/v1/UpdateService";

// Filled by queryService with the mutex released and read by the builders' make step after the
// mutex is retaken. Inventory is always checked, install and upload only for an update object, and
// rollback may stay empty.
struct ServiceAddresses {
    std::string inventory;
    std::string install;
    std::string upload;
    std::string rollback;
};

// The resolved copy of the record and, when `all`, every address the service names (else the
// inventory address only). Runs with the library mutex released.
int queryService(const RedfishConnectionInfo& connection, bool all, RedfishConnectionInfo& copy,
                 ServiceAddresses& addresses) {
    // The copy, not the caller's record, receives the resolved address family, and it is the
    // record the built object keeps.
    copy = connection;
    if (!ResolveHostAddressFamily(copy)) return RF_INVALID_PARAMETER;
    // Owned here and destroyed on return, so the service object never outlives the query.
    std::unique_ptr<IKPXRedfishServiceInfo> service(
        API_KPX_REDFISH::createRedfishServiceInfoIF(copy));
    if (!service) return RF_ALLOCATION_FAILED;
    // Every requested address is read before any is checked, and the inventory check comes first,
    // so an empty inventory gives RF_SERVICE_RESOURCE_MISSING even when install or upload are
    // empty too.
    addresses.inventory = service->getInventoryURL();
    if (all) {
        addresses.install = service->getInstallURL();
        addresses.upload = service->getUploadURL();
        addresses.rollback = service->getRollbackURL();
    }
    if (addresses.inventory.empty()) return RF_SERVICE_RESOURCE_MISSING;
    // Rollback is not required: an update object may be built with an empty rollback address.
    if (all && (addresses.install.empty() || addresses.upload.empty())) {
        return RF_SERVICE_RESOURCE_MISSING;
    }
    return RF_SUCCESS;
}

}  // namespace

namespace API_KPX_REDFISH {

IKPXRedfishServiceInfo* createRedfishServiceInfoIF(const RedfishConnectionInfo& connection) {
    // Allocates without exceptions; a null result is logged here and reported as
    // RF_ALLOCATION_FAILED by queryService.
    auto* service = new (std::nothrow) KPXImplRedfishServiceInfo(kUpdateService, connection);
    if (service == nullptr) KPX_DEBUG_LOG("createRedfishServiceInfoIF Failed");
    return service;
}

int CreateRedfishInventoryIF(const RedfishConnectionInfo& connection,
                             IKPXRedfishSoftwareInventory** inventory) {
    // Both live in this frame because the query fills them with the library mutex released, and
    // the make step reads them once the mutex is retaken.
    RedfishConnectionInfo copy;
    ServiceAddresses addresses;
    return redfish_builder::Build<IKPXRedfishSoftwareInventory>(
        "CreateRedfishInventoryIF", inventory,
        [&]() -> IKPXRedfishSoftwareInventory* {
            // Uses the copy resolved by the query, not the caller's record.
            return new (std::nothrow) KPXImplRedfishSoftwareInventory(copy, addresses.inventory);
        },
        [&] { return queryService(connection, false, copy, addresses); });
}

int CreateRedfishUpdateIF(const RedfishConnectionInfo& connection,
                          IKPXRedfishSoftwareUpdate** update) {
    KPX_DEBUG_LOG("localCreateRedfishUpdateIF start");
    RedfishConnectionInfo copy;
    ServiceAddresses a;
    return redfish_builder::Build<IKPXRedfishSoftwareUpdate>(
        "CreateRedfishUpdateIF", update,
        [&]() -> IKPXRedfishSoftwareUpdate* {
            auto* made = new (std::nothrow)
                KPXImplRedfishSoftwareUpdate(copy, a.inventory, a.install, a.upload, a.rollback);
            // A failed allocation returns before anything is logged, and the builder frame reports
            // it as an allocation failure.
            if (made == nullptr) return nullptr;
            made->logUpdateParameters();
            KPX_DEBUG_LOG(
                "localCreateRedfishUpdateIF  \n inventoryURL= %s \n installURL=%s \n uploadURL=%s",
                a.inventory.c_str(), a.install.c_str(), a.upload.c_str());
            // Rollback is logged only when the service named one.
            if (!a.rollback.empty()) {
                KPX_DEBUG_LOG("localCreateRedfishUpdateIF  \n RollbackURL= %s \n ",
                              a.rollback.c_str());
            }
            return made;
        },
        [&] { return queryService(connection, true, copy, a); });
}

int CreateRedfishSystemActionIF(const RedfishConnectionInfo& connection,
                                IKPXRedfishSystemAction** action) {
    // No query step: the host is resolved inside make with the library mutex held, and no service
    // address is read.
    return redfish_builder::BuildCoded<IKPXRedfishSystemAction>(
        "CreateRedfishSystemActionIF", action, [&connection](IKPXRedfishSystemAction*& object) {
            RedfishConnectionInfo copy = connection;
            if (!ResolveHostAddressFamily(copy)) return int{RF_INVALID_PARAMETER};
            object = new (std::nothrow) KPXImplRedfishSystemAction(copy);
            return int{RF_SUCCESS};
        });
}

}  // namespace API_KPX_REDFISH
