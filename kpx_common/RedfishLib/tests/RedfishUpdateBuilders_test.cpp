// The builders of the update-service objects: the addresses they need from the update service,
// their refusals, and a link refresh that runs inside one of them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>

#include "KPXImplRedfishSoftwareInventory.h"
#include "KPXImplRedfishSystemAction.h"
#include "update_services_fixture.h"

namespace {

using namespace redfish_test;
using namespace API_KPX_REDFISH;

// The fixture supplies Start(profile), connection_, Sim(), log counting and the address constants
// that these tests compare against.
class UpdateBuilders : public UpdateServicesTest {};

TEST_F(UpdateBuilders, TheUpdateObjectGetsTheServicesAddresses) {
    // Both Trovik profiles go through one test, so every log count below covers two builds.
    for (const std::string profile : {"trovik16", "trovik17"}) {
        Start(profile);
        IKPXRedfishSoftwareUpdate* raw = nullptr;
        ASSERT_EQ(CreateRedfishUpdateIF(connection_, &raw), 0) << profile;
        std::unique_ptr<IKPXRedfishSoftwareUpdate> update(raw);
        auto* impl = dynamic_cast<KPXImplRedfishSoftwareUpdate*>(update.get());
        ASSERT_NE(impl, nullptr);
        // The generation stays 0 after the build, so building the object does not ask for it.
        EXPECT_EQ(impl->generation(), 0) << "not asked before an install";
        // The value is primed with 9 so that reading 0 proves getLockDownStatus wrote it.
        uint8_t locked = 9;
        EXPECT_EQ(update->getLockDownStatus(true, locked), 0);
        EXPECT_EQ(locked, 0);
    }
    const std::string log = LogText();
    EXPECT_EQ(CountLog("localCreateRedfishUpdateIF start"), 2u);
    EXPECT_EQ(CountLog("CreateRedfishUpdateIF Ret Code = 0"), 2u);
    // The upload address logged here equals the inventory address.
    EXPECT_NE(log.find(": localCreateRedfishUpdateIF  \n inventoryURL= " + std::string(kInventory) +
                       " \n installURL=" + kOemInstall + " \n uploadURL=" + kInventory + "\n"),
              std::string::npos);
    EXPECT_NE(log.find(": Rollback member URL : " + std::string(kMultipart) +
                       ", \n m_eConnectedBMCType: 1 \n m_genType: 0\n"),
              std::string::npos);
    // Only the 17G Trovik names a rollback address.
    const std::string rollbackLine = ": localCreateRedfishUpdateIF  \n RollbackURL= ";
    // Finding the line once and getting the same position from find and rfind means the rollback
    // line is logged by exactly one of the two builds.
    EXPECT_NE(log.find(rollbackLine + kMultipart + " \n \n"), std::string::npos);
    EXPECT_EQ(log.find(rollbackLine), log.rfind(rollbackLine));
}

// Each row scripts one answer to the update-service GET; every row must make the update builder
// fail, while the inventory builder fails only when no inventory address comes back.
TEST_F(UpdateBuilders, AServiceThatNamesNoUsableAddressBuildsNothing) {
    Start("trovik16");
    struct Case {
        std::string name;
        SimReply reply;
        int inventory;  // code of the inventory builder; the update builder answers 0xE005
    };
    const std::vector<Case> cases = {
        {"no inventory", SimReply::json(200, R"({"ServiceEnabled": true})"),
         RF_SERVICE_RESOURCE_MISSING},
        {"hostile link", SimReply::hostile_odata_id("@h/x"), RF_SERVICE_RESOURCE_MISSING},
        {"no install action",
         SimReply::json(200, R"({"FirmwareInventory": {"@odata.id": "/redfish/v1/inv"}})"), 0},
        {"service missing", SimReply::with_status(404), RF_SERVICE_RESOURCE_MISSING},
    };
    for (const auto& c : cases) {
        Sim().script("GET", kUpdateService, {c.reply});
        // The sentinel is never dereferenced; it only shows that a failing builder leaves the
        // out-parameter untouched, whereas a successful one replaces it with an object this test
        // then deletes.
        auto inventorySentinel = reinterpret_cast<IKPXRedfishSoftwareInventory*>(0x1);
        IKPXRedfishSoftwareInventory* inventory = inventorySentinel;
        EXPECT_EQ(CreateRedfishInventoryIF(connection_, &inventory), c.inventory) << c.name;
        if (c.inventory == 0) {
            delete inventory;
        } else {
            EXPECT_EQ(inventory, inventorySentinel) << c.name;
        }
        auto updateSentinel = reinterpret_cast<IKPXRedfishSoftwareUpdate*>(0x1);
        IKPXRedfishSoftwareUpdate* update = updateSentinel;
        EXPECT_EQ(CreateRedfishUpdateIF(connection_, &update), RF_SERVICE_RESOURCE_MISSING)
            << c.name;
        EXPECT_EQ(update, updateSentinel) << c.name;
    }
    // No request target carries the hostile link's "@h", so a path the BMC names that would lead
    // away from it is never followed.
    for (const auto& r : Sim().requests()) EXPECT_EQ(r.target.find("@h"), std::string::npos);
}

TEST_F(UpdateBuilders, NothingIsBuiltOrSentBeforeTheLibraryIsInitialised) {
    Start("trovik16");
    // Finalize right after Start leaves connection_ valid, so RF_NOT_INITIALIZED comes from the
    // library's state and not from the record.
    Finalize();
    IKPXRedfishSoftwareInventory* inventory = nullptr;
    IKPXRedfishSoftwareUpdate* update = nullptr;
    IKPXRedfishSystemAction* action = nullptr;
    EXPECT_EQ(CreateRedfishInventoryIF(connection_, &inventory), RF_NOT_INITIALIZED);
    EXPECT_EQ(CreateRedfishUpdateIF(connection_, &update), RF_NOT_INITIALIZED);
    EXPECT_EQ(CreateRedfishSystemActionIF(connection_, &action), RF_NOT_INITIALIZED);
    EXPECT_EQ(inventory, nullptr);
    EXPECT_EQ(update, nullptr);
    EXPECT_EQ(action, nullptr);
    EXPECT_TRUE(Sim().requests().empty());

    // Initialised: a missing out-parameter, a host that does not resolve or a record without an
    // authentication object are refused before anything is sent.
    ASSERT_EQ(Initialize("debug_status.log"), 0);
    EXPECT_EQ(CreateRedfishUpdateIF(connection_, nullptr), RF_INVALID_PARAMETER);
    RedfishConnectionInfo noAuth = connection_;
    noAuth.auth.authObject = nullptr;
    RedfishConnectionInfo noHost = connection_;
    noHost.host.clear();
    // Neither a record without an authentication object nor one without a host reaches the
    // simulator; both are refused as invalid parameters.
    for (const auto* record : {&noAuth, &noHost}) {
        EXPECT_EQ(CreateRedfishInventoryIF(*record, &inventory), RF_INVALID_PARAMETER);
        EXPECT_EQ(CreateRedfishSystemActionIF(*record, &action), RF_INVALID_PARAMETER);
    }
    EXPECT_TRUE(Sim().requests().empty());
    ASSERT_EQ(CreateRedfishSystemActionIF(connection_, &action), 0);
    // Owning the action before resetHost frees it even when an EXPECT fails; the log count that
    // follows shows the refused calls never logged this success line.
    std::unique_ptr<IKPXRedfishSystemAction> owned(action);
    EXPECT_EQ(owned->resetHost(), 0);
    EXPECT_EQ(CountLog("CreateRedfishSystemActionIF Ret Code = 0"), 1u);
}

TEST_F(UpdateBuilders, EveryProfilesInventoryListsItsBios) {
    for (const std::string profile : {"trovik16", "trovik17", "ymb"}) {
        Start(profile);
        IKPXRedfishSoftwareInventory* raw = nullptr;
        ASSERT_EQ(CreateRedfishInventoryIF(connection_, &raw), 0) << profile;
        std::unique_ptr<IKPXRedfishSoftwareInventory> inventory(raw);
        IKPXRedfishInventoryResult* result = nullptr;
        ASSERT_EQ(inventory->getSoftwareInventory(&result), 0) << profile;
        std::unique_ptr<IKPXRedfishInventoryResult> owned(result);
        auto devices = owned->getDevices();
        ASSERT_EQ(devices.size(), 1u) << profile;
        // Every profile, including ymb with its different parser, yields exactly one device, the
        // BIOS, with the same component ID.
        EXPECT_EQ(devices[0]->getComponentID(), "159") << profile;
        EXPECT_EQ(devices[0]->getComponentType(), "BIOS") << profile;
    }
}

TEST_F(UpdateBuilders, ALinkRefreshInsideTheBuilderCompletes) {
    Start("trovik16");
    // Without the process-wide IPMI channel the refresh makes its link through the library's
    // builder, which takes the library mutex.
    KPXUsbnicIPMIHelper::DestroyInstance();
    connection_.host = "127.0.0.2";  // nothing answers there; the link reports 127.0.0.1
    // The builder runs on its own thread, so a deadlock shows up as a timeout and not as a hung
    // test binary.
    auto done = std::async(std::launch::async, [this] {
        IKPXRedfishSoftwareUpdate* raw = nullptr;
        const int code = CreateRedfishUpdateIF(connection_, &raw);
        delete raw;
        return code;
    });
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the builder did not return: the refresh waits for the library mutex";
        // The future from std::async would block in its destructor on the stuck thread, so the
        // process ends hard instead of returning from the test.
        std::_Exit(1);
    }
    EXPECT_EQ(done.get(), 0);
    // One refresh that creates one interface and never logs the link being enabled shows the
    // refresh reused the library's builder path.
    EXPECT_EQ(CountLog("Refreshing the usbnic channel connection."), 1u);
    EXPECT_EQ(CountLog("CreateUsbnicInterface Ret Code = 0"), 1u);
    EXPECT_EQ(CountLog("USBNIC Connection enabled"), 0u);
    // The query, and the query again for the rollback address a 16G Trovik does not name.
    EXPECT_EQ(Requests("GET", kUpdateService), 2u);
}

}  // namespace
