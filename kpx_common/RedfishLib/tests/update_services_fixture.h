// The update-service tests: the USB-link fixture with a simulated Redfish service of one BMC
// profile, the simulated BMC telling the same kind and generation over IPMI and reporting the
// service's loopback address and port as its own on the link, the library initialised and
// trusting the service's CA, and a connection record with a fixed token and wait settings.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "KPXImplRedfishSoftwareUpdate.h"
#include "usb_link_fixture.h"

namespace redfish_test {

using kp::test::SimRedfish;
using kp::test::SimRedfishOptions;
using kp::test::SimReply;
using kp::test::SimRequest;

inline constexpr uint8_t kGeneration16G = 0x50;
inline constexpr uint8_t kGeneration17G = 0x60;

class UpdateServicesTest : public UsbLinkTest {
protected:
    // The service of `profile` ("trovik16", "trovik17", "ymb"); the BMC of the same kind and,
    // unless given, generation.
    // A later Start takes the library down and starts it again for the new service.
    void Start(const std::string& profile, int generationByte = -1) {
        if (sim_) {
            API_KPX_REDFISH::Finalize();
            ResetRedfishLibraryForTesting();
        }
        SimRedfishOptions options;
        options.profile = profile;
        sim_ = std::make_unique<SimRedfish>(options);
        const bool ymb = profile == "ymb";
        const uint8_t generation = generationByte >= 0     ? static_cast<uint8_t>(generationByte)
                                   : profile == "trovik16" ? kGeneration16G
                                                           : kGeneration17G;
        const int port = sim_->port();
        bmc_.update([&](SimBmc::State& s) {
            s.kind = ymb ? SimBmc::Kind::Ymb : SimBmc::Kind::Trovik;
            s.generation = generation;
            s.usb.address_text = "127.0.0.1";
            s.usb.https_port = static_cast<uint16_t>(port);
        });
        InitializeTrusting(sim_->ca_file());
        connection_ = ConnectionTo(*sim_, &token_);
        connection_.jobWaitStatus = &wait_;
        Channel();
    }

    SimRedfish& Sim() { return *sim_; }

    size_t Requests(const std::string& method, const std::string& target) const {
        return count_requests(*sim_, method, target);
    }
    // Method and target of every request, in order.
    std::vector<std::string> RequestLines() const {
        std::vector<std::string> lines;
        for (const auto& r : sim_->requests()) lines.push_back(r.method + " " + r.target);
        return lines;
    }
    std::vector<SimRequest> RequestsTo(const std::string& method, const std::string& target) const {
        std::vector<SimRequest> out;
        for (const auto& r : sim_->requests()) {
            if (r.method == method && r.target == target) out.push_back(r);
        }
        return out;
    }
    // Every sleep, in whole seconds.
    std::vector<long> SleepSeconds() const {
        std::vector<long> out;
        for (auto d : platform_.sleeps()) out.push_back(static_cast<long>(d.count() / 1000));
        return out;
    }
    std::vector<long> SleepsSince(size_t from) const {
        auto all = SleepSeconds();
        return std::vector<long>(all.begin() + static_cast<long>(std::min(from, all.size())),
                                 all.end());
    }
    size_t CountLogStartingWith(const std::string& prefix) const {
        auto all = LogMessages();
        return static_cast<size_t>(std::count_if(
            all.begin(), all.end(), [&](const auto& m) { return m.rfind(prefix, 0) == 0; }));
    }
    // A small image file in the test folder.
    std::string Image(const std::string& content = "firmware image bytes") {
        std::string path = dir_ / "image.bin";
        kp::test::write_file(path, content);
        return path;
    }
    // An update object over the connection with the profile's addresses.
    std::unique_ptr<KPXImplRedfishSoftwareUpdate> Update(std::string install, std::string upload,
                                                         std::string rollback = "") {
        return std::make_unique<KPXImplRedfishSoftwareUpdate>(
            connection_, "/redfish/v1/UpdateService/FirmwareInventory", std::move(install),
            std::move(upload), std::move(rollback));
    }

    std::unique_ptr<SimRedfish> sim_;
    TestTokenSource token_{{kp::test::kSimBearerToken}};
    JobWaitStatusInfo wait_;
    RedfishConnectionInfo connection_;
};

// Addresses the profiles name.
inline constexpr char kUpdateService[] = "/redfish/v1/UpdateService";
inline constexpr char kInventory[] = "/redfish/v1/UpdateService/FirmwareInventory";
inline constexpr char kOemInstall[] =
    "/redfish/v1/UpdateService/Actions/Oem/VeskUpdateService.Install";
inline constexpr char kMultipart[] = "/redfish/v1/UpdateService/update-multipart";
inline constexpr char kTaskMonitor[] = "/redfish/v1/TaskService/TaskMonitors/1";
inline constexpr char kTask[] = "/redfish/v1/TaskService/Tasks/1";
inline constexpr char kJob100[] = "/redfish/v1/Managers/Trovik.Embedded.1/Jobs/JID_100";
inline constexpr char kJobQueue[] = "/redfish/v1/Managers/Trovik.Embedded.1/Jobs";
inline constexpr char kBmcResource[] = "/redfish/v1/Managers/bmc";
inline constexpr char kJVStatus[] =
    "/redfish/v1/Managers/Trovik.Embedded.1/Oem/Vesk/VeskJVService/Actions/"
    "VeskJVService.GetRemoteServicesAPIStatus";

// A task answer with these states (the job state under the maker's OEM section).
inline std::string TaskAnswer(const std::string& taskState, const std::string& taskStatus,
                              const std::string& jobState, const std::string& name = "Task 1",
                              const std::string& messageId = "RED001") {
    return R"({"Name": ")" + name + R"(", "TaskState": ")" + taskState + R"(", "TaskStatus": ")" +
           taskStatus + R"(", "Oem": {"Vesk": {"JobState": ")" + jobState +
           R"(", "Message": "The job says so.", "MessageId": ")" + messageId + R"("}}})";
}

}  // namespace redfish_test
