// The resources each simulated BMC answers: what the Redfish client reads of a Trovik of the
// 16th and 17th server generation and of the OpenBMC-based YMB.
#include <stdexcept>

#include "sim_redfish.h"

namespace kp::test {
namespace {

// The `$select` query is part of the target string, so this resource is keyed by the path together
// with this exact list of four attributes in this order.
constexpr const char kAttributesTarget[] =
    "/redfish/v1/Managers/Trovik.Embedded.1/Oem/Vesk/VeskAttributes/Trovik.Embedded.1?$select="
    "Attributes/IDModule.1.AllowUpdate,Attributes/IDModule.1.BrandStatus,Attributes/"
    "IDModule.1.AllowBIOSUpdate,Attributes/IDModule.1.AllowTROVIKUpdate";

// The service root links to the update service, managers and systems collections. Its "@odata.id"
// values are among those a `hostile_odata_id` reply rewrites.
const char* const kServiceRoot = R"({
  "@odata.id": "/redfish/v1",
  "RedfishVersion": "1.11.0",
  "UpdateService": {"@odata.id": "/redfish/v1/UpdateService"},
  "Managers": {"@odata.id": "/redfish/v1/Managers"},
  "Systems": {"@odata.id": "/redfish/v1/Systems"}
})";

// One completed-task body, answered both for the task and for its task monitor. It reports
// completion through the standard TaskState and TaskStatus and through the Oem Vesk JobState, so a
// reader of either finds the task done.
const char* const kTaskDone = R"({
  "@odata.id": "/redfish/v1/TaskService/Tasks/1",
  "Name": "Task 1",
  "TaskState": "Completed",
  "TaskStatus": "OK",
  "Oem": {"Vesk": {"JobState": "Completed", "Message": "Job completed successfully.",
                   "MessageId": "RED001"}}
})";

// Holds the resources every profile answers. The generation text is spliced into the VeskSystem
// body, so "16G Monolithic" yields {"SystemGeneration": "16G Monolithic"}. The reset action
// answers 204 with an empty body, and the PATCH of the update service answers 200 with "{}".
std::vector<SimResource> common(const std::string& generation) {
    return {
        {"GET", "/redfish/v1", 200, {}, kServiceRoot},
        {"GET", "/redfish/v1/Managers/bmc", 200, {},
         R"({"@odata.id": "/redfish/v1/Managers/bmc", "Oem": {"Vesk": {"BMCReady": "Ready"}}})"},
        {"GET", "/redfish/v1/Systems/System.Embedded.1", 200, {},
         R"({"@odata.id": "/redfish/v1/Systems/System.Embedded.1",
             "Oem": {"Vesk": {"VeskSystem": {"SystemID": 2234}}}})"},
        {"GET", "/redfish/v1/Systems/System.Embedded.1/Oem/Vesk/VeskSystem/System.Embedded.1",
         200, {}, R"({"SystemGeneration": ")" + generation + R"("})"},
        {"POST", "/redfish/v1/Systems/System.Embedded.1/Actions/ComputerSystem.Reset", 204, {},
         ""},
        {"PATCH", "/redfish/v1/UpdateService", 200, {}, "{}"},
        {"GET", "/redfish/v1/TaskService/Tasks/1", 200, {}, kTaskDone},
        {"GET", "/redfish/v1/TaskService/TaskMonitors/1", 200, {}, kTaskDone},
    };
}

// Holds the resources only the two Trovik profiles answer: the manager with its firmware version,
// the remote-services status action, the attribute selection, and a job collection whose one
// member, JID_100, reports a completed firmware update and can be deleted. JID_100 is also the
// Location that the trovik16 install action returns, so polling after an install finds the job
// already completed.
std::vector<SimResource> trovik_common() {
    return {
        {"GET", "/redfish/v1/Managers/Trovik.Embedded.1", 200, {},
         R"({"@odata.id": "/redfish/v1/Managers/Trovik.Embedded.1",
             "FirmwareVersion": "7.10.30.00"})"},
        {"POST",
         "/redfish/v1/Managers/Trovik.Embedded.1/Oem/Vesk/VeskJVService/Actions/"
         "VeskJVService.GetRemoteServicesAPIStatus",
         200, {}, R"({"JVStatus": "Ready", "Status": "Ready"})"},
        {"GET", kAttributesTarget, 200, {},
         R"({"Attributes": {"IDModule.1.AllowUpdate": "Enabled", "IDModule.1.BrandStatus": 1,
             "IDModule.1.AllowBIOSUpdate": "Enabled", "IDModule.1.AllowTROVIKUpdate": "Enabled"}})"},
        {"GET", "/redfish/v1/Managers/Trovik.Embedded.1/Jobs", 200, {},
         R"({"Members": [{"@odata.id": "/redfish/v1/Managers/Trovik.Embedded.1/Jobs/JID_100"}]})"},
        {"GET", "/redfish/v1/Managers/Trovik.Embedded.1/Jobs/JID_100", 200, {},
         R"({"@odata.id": "/redfish/v1/Managers/Trovik.Embedded.1/Jobs/JID_100",
             "JobType": "FirmwareUpdate", "JobState": "Completed", "JobStatus": "OK",
             "TaskState": "Completed", "TaskStatus": "OK",
             "Messages": [{"Message": "Job completed successfully.", "MessageId": "RED001"}],
             "Oem": {"Vesk": {"JobState": "Completed", "Message": "Job completed successfully.",
                              "MessageId": "RED001"}}})"},
        {"DELETE", "/redfish/v1/Managers/Trovik.Embedded.1/Jobs/JID_100", 200, {}, "{}"},
    };
}

// The 16th-generation update path advertises only HttpPushUri, with no multipart URI. A POST to
// the firmware inventory answers 201 with the Location of an Available entry, and the OEM Install
// action then answers 202 with the Location of job JID_100. The inventory carries the ETag W/"16".
std::vector<SimResource> trovik16() {
    return {
        {"GET", "/redfish/v1/UpdateService", 200, {},
         R"({"@odata.id": "/redfish/v1/UpdateService", "ServiceEnabled": true,
             "FirmwareInventory": {"@odata.id": "/redfish/v1/UpdateService/FirmwareInventory"},
             "HttpPushUri": "/redfish/v1/UpdateService/FirmwareInventory",
             "Actions": {"Oem": {"#VeskUpdateService.Install": {
               "target": "/redfish/v1/UpdateService/Actions/Oem/VeskUpdateService.Install"}}}})"},
        {"GET", "/redfish/v1/UpdateService/FirmwareInventory", 200, {{"ETag", "W/\"16\""}},
         R"({"Members": [
             {"@odata.id": "/redfish/v1/UpdateService/FirmwareInventory/Installed-159-1.2.3"},
             {"@odata.id": "/redfish/v1/UpdateService/FirmwareInventory/Previous-159-1.2.2"}]})"},
        {"GET", "/redfish/v1/UpdateService/FirmwareInventory/Installed-159-1.2.3", 200, {},
         R"({"Id": "Installed-159-1.2.3", "Name": "BIOS", "Version": "1.2.3",
             "Oem": {"Vesk": {"VeskSoftwareInventory": {"ElementName": "BIOS",
               "ComponentID": "159", "ComponentType": "BIOS", "DeviceID": "",
               "SubDeviceID": "", "VendorID": "", "SubVendorID": ""}}}})"},
        {"POST", "/redfish/v1/UpdateService/FirmwareInventory", 201,
         {{"Location", "/redfish/v1/UpdateService/FirmwareInventory/Available-159-1.2.4"}},
         R"({"Id": "Available-159-1.2.4"})"},
        {"POST", "/redfish/v1/UpdateService/Actions/Oem/VeskUpdateService.Install", 202,
         {{"Location", "/redfish/v1/Managers/Trovik.Embedded.1/Jobs/JID_100"}}, "{}"},
    };
}

// Serves both trovik17 (trovik true) and ymb (trovik false). The plain push and the multipart push
// each answer 202 with the Location of task monitor 1, which `common` answers as completed.
std::vector<SimResource> push_service(bool trovik) {
    // One string serves both as the advertised HttpPushUri and as the POST target. This keeps the
    // URI a client reads from the service in step with the one that accepts the upload.
    std::string push = trovik ? "/redfish/v1/UpdateService/FirmwareInventory"
                              : "/redfish/v1/UpdateService/update";
    std::vector<SimResource> r = {
        {"GET", "/redfish/v1/UpdateService", 200, {},
         R"({"@odata.id": "/redfish/v1/UpdateService", "ServiceEnabled": true,
             "FirmwareInventory": {"@odata.id": "/redfish/v1/UpdateService/FirmwareInventory"},
             "HttpPushUri": ")" + push + R"(",
             "MultipartHttpPushUri": "/redfish/v1/UpdateService/update-multipart"})"},
        {"POST", "/redfish/v1/UpdateService/update-multipart", 202,
         {{"Location", "/redfish/v1/TaskService/TaskMonitors/1"}}, "{}"},
        {"POST", push, 202, {{"Location", "/redfish/v1/TaskService/TaskMonitors/1"}}, "{}"},
    };
    // The Trovik inventory carries the ETag W/"17" and lists an installed and an available BIOS
    // entry. The Oem VeskSoftwareInventory repeats both entries, with their Status, for clients
    // that read that list instead.
    if (trovik) {
        r.push_back({"GET", "/redfish/v1/UpdateService/FirmwareInventory", 200,
                     {{"ETag", "W/\"17\""}},
                     R"({"Members": [
             {"@odata.id": "/redfish/v1/UpdateService/FirmwareInventory/Installed-159-2.1.0"},
             {"@odata.id": "/redfish/v1/UpdateService/FirmwareInventory/Available-159-2.1.1"}]})"});
        r.push_back({"GET", "/redfish/v1/UpdateService/FirmwareInventory/Installed-159-2.1.0",
                     200, {},
                     R"({"Id": "Installed-159-2.1.0", "Name": "BIOS", "Version": "2.1.0",
                         "SoftwareId": "159"})"});
        r.push_back({"GET", "/redfish/v1/UpdateService/Oem/Vesk/VeskSoftwareInventory", 200, {},
                     R"({"Members": [
             {"ElementName": "BIOS", "Status": "Installed", "Version": "2.1.0",
              "ComponentID": "159", "ComponentType": "BIOS"},
             {"ElementName": "BIOS", "Status": "Available", "Version": "2.1.1",
              "ComponentID": "159", "ComponentType": "BIOS"}]})"});
    } else {
        // The OpenBMC-style inventory has no ETag and uses plain ids such as bios_active. Each
        // entry marks itself installed through Oem VeskOpenBMC InstanceType.
        r.push_back({"GET", "/redfish/v1/UpdateService/FirmwareInventory", 200, {},
                     R"({"Members": [
             {"@odata.id": "/redfish/v1/UpdateService/FirmwareInventory/bios_active"},
             {"@odata.id": "/redfish/v1/UpdateService/FirmwareInventory/bmc_active"}]})"});
        r.push_back({"GET", "/redfish/v1/UpdateService/FirmwareInventory/bios_active", 200, {},
                     R"({"Id": "bios_active", "Description": "Host Firmware", "Version": "2.1.0",
                         "SoftwareId": "159", "Oem": {"VeskOpenBMC": {
                         "VeskOpenBMCSoftwareInventory": {"InstanceType": "Installed"}}}})"});
        // The BMC image has an empty SoftwareId, so in this profile only bios_active carries
        // component 159.
        r.push_back({"GET", "/redfish/v1/UpdateService/FirmwareInventory/bmc_active", 200, {},
                     R"({"Id": "bmc_active", "Description": "BMC image", "Version": "1.4.0",
                         "SoftwareId": "", "Oem": {"VeskOpenBMC": {
                         "VeskOpenBMCSoftwareInventory": {"InstanceType": "Installed"}}}})"});
    }
    return r;
}

// Moves each resource from `more` onto the end of `to`, keeping their order.
void append(std::vector<SimResource>& to, std::vector<SimResource> more) {
    for (auto& r : more) to.push_back(std::move(r));
}

}  // namespace

// The same three names that `sim_profile_resources` accepts; any other name makes it throw.
std::vector<std::string> SimRedfish::profile_names() { return {"trovik16", "trovik17", "ymb"}; }

// Each profile is built from `common` first, then the Trovik resources where they apply, then its
// update-service resources. Across these lists every (method, target) pair occurs once per
// profile; for example trovik17 has GET and POST on FirmwareInventory, but they differ by method.
std::vector<SimResource> sim_profile_resources(const std::string& profile) {
    std::vector<SimResource> r;
    if (profile == "trovik16") {
        r = common("16G Monolithic");
        append(r, trovik_common());
        append(r, trovik16());
    } else if (profile == "trovik17") {
        r = common("17G Monolithic");
        append(r, trovik_common());
        append(r, push_service(true));
    } else if (profile == "ymb") {
        // ymb gets no `trovik_common`, so it has no Trovik.Embedded.1 manager, attributes or jobs,
        // and its generation reads just "17G".
        r = common("17G");
        append(r, push_service(false));
    } else {
        // An unknown name ends in this exception, never in an empty resource list.
        throw std::invalid_argument("unknown Redfish profile " + profile);
    }
    return r;
}

}  // namespace kp::test
