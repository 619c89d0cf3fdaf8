/*
 * Runs the Redfish client against the simulated Redfish service over TLS and checks both what the
 * client gets back and what the simulator recorded. The fixture helper Get starts a token source
 * with a single token, connects to the simulator and issues one GET. Most tests then read the
 * reply body or headers and look at sim.requests() to see what reached the wire. Each test calls
 * InitializeTrusting with the simulator's CA file before any request, so the client accepts the
 * simulator's certificate.
 */
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <chrono>

#include "redfish_fixture.h"

namespace {

using kp::test::SimRedfishOptions;
using kp::test::SimReply;
using redfish_test::RedfishTest;
using redfish_test::TestTokenSource;
using std::chrono::milliseconds;

// The simulated service as the Redfish client sees it.
class SimRedfish : public RedfishTest {
protected:
    // Each call gets a fresh token source that holds only `token`, so the empty and wrong-token
    // cases send exactly that value. The result is GetURL's return code, which is 0 for any
    // completed exchange, even when the body is malformed.
    int Get(const kp::test::SimRedfish& sim, const std::string& path, RedfishResponse& response,
            const std::string& token = "test-token") {
        TestTokenSource source({token});
        return GetURL(ConnectionTo(sim, &source), path, {0, &source}, &response, false);
    }
};

TEST_F(SimRedfish, EveryProfileAnswersItsUpdateServiceAndReadinessResources) {
    struct Case {
        const char* profile;
        const char* path;
        const char* member;
    } cases[] = {
        {"trovik16", "/redfish/v1/UpdateService", "Actions"},
        {"trovik17", "/redfish/v1/UpdateService", "MultipartHttpPushUri"},
        {"ymb", "/redfish/v1/UpdateService", "MultipartHttpPushUri"},
        {"ymb", "/redfish/v1/Managers/bmc", "Oem"},
        {"trovik17",
         "/redfish/v1/Managers/Trovik.Embedded.1/Oem/Vesk/VeskAttributes/Trovik.Embedded.1?"
         "$select=Attributes/IDModule.1.AllowUpdate,Attributes/IDModule.1.BrandStatus,"
         "Attributes/IDModule.1.AllowBIOSUpdate,Attributes/IDModule.1.AllowTROVIKUpdate",
         "Attributes"},
        {"trovik16", "/redfish/v1/Systems/System.Embedded.1/Oem/Vesk/VeskSystem/System.Embedded.1",
         "SystemGeneration"},
    };
    // Each profile gets its own simulator and its own library lifetime. The reset at the start of
    // a pass and Finalize at its end keep one profile's client state from carrying into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.profile) + " " + c.path);
        ResetRedfishLibraryForTesting();
        kp::test::SimRedfish sim(SimRedfishOptions{.profile = c.profile});
        InitializeTrusting(sim.ca_file());
        RedfishResponse response;
        EXPECT_EQ(Get(sim, c.path, response), 0);
        cJSON* root = cJSON_Parse(response.bodyText().c_str());
        ASSERT_NE(root, nullptr);
        EXPECT_NE(cJSON_GetObjectItem(root, c.member), nullptr);
        cJSON_Delete(root);
        // The $select query in the trovik17 case is compared character for character against the
        // recorded target, so the client must not re-encode or drop it.
        EXPECT_EQ(sim.requests().at(0).target, c.path);  // the query travels as sent
        API_KPX_REDFISH::Finalize();
    }
    // Building the simulator checks the profile name up front, so an unknown profile throws before
    // any server exists.
    EXPECT_THROW(kp::test::SimRedfish(SimRedfishOptions{.profile = "unknown"}),
                 std::invalid_argument);
}

// Both bad tokens map to the same code, and the unknown path maps to a different one. The count of
// three shows that all three requests reached the simulator, so the simulator makes each refusal,
// not the client.
TEST_F(SimRedfish, AMissingOrWrongTokenIsRefusedAndAnUnknownResourceIsMissing) {
    kp::test::SimRedfish sim;
    InitializeTrusting(sim.ca_file());
    RedfishResponse response;
    EXPECT_EQ(Get(sim, "/redfish/v1/UpdateService", response, ""), 0xE191);
    EXPECT_EQ(Get(sim, "/redfish/v1/UpdateService", response, "wrong"), 0xE191);
    EXPECT_EQ(Get(sim, "/redfish/v1/Nowhere", response), 0xE194);
    EXPECT_EQ(sim.requests().size(), 3u);
}

TEST_F(SimRedfish, ScriptedRepliesRunInOrderAndTheLastRepeats) {
    kp::test::SimRedfish sim;
    const std::string path = "/redfish/v1/Managers/bmc";
    // The script holds three replies for one method and path, served in order. The fourth GET
    // below gets the third reply again because the last scripted reply repeats. The third reply
    // also exercises a delayed start, a body trickled out in pieces and an extra header.
    sim.script("GET", path,
               {SimReply::malformed_json(), SimReply::hostile_odata_id("//evil.example/x"),
                SimReply::json(200, R"({"slow": "body of some length"})")
                    .after(milliseconds(50))
                    .slowly(4, milliseconds(5))
                    .with_header("X-Extra", "1")});
    InitializeTrusting(sim.ca_file());
    RedfishResponse malformed, hostile, slow, again;
    EXPECT_EQ(Get(sim, path, malformed), 0);
    // GetURL still returned 0 for the malformed body, so checking that the JSON parses is the
    // caller's job.
    EXPECT_EQ(cJSON_Parse(malformed.bodyText().c_str()), nullptr);
    EXPECT_EQ(Get(sim, path, hostile), 0);
    EXPECT_NE(hostile.bodyText().find("\"@odata.id\": \"//evil.example/x\""), std::string::npos);
    EXPECT_EQ(Get(sim, path, slow), 0);
    EXPECT_EQ(slow.bodyText(), R"({"slow": "body of some length"})");
    EXPECT_NE(slow.headerText().find("X-Extra: 1"), std::string::npos);
    EXPECT_EQ(Get(sim, path, again), 0);
    EXPECT_EQ(again.bodyText(), slow.bodyText());
}

TEST_F(SimRedfish, LargeUploadsAreRecordedAsSizeAndHashAndContinueAtOnce) {
    kp::test::SimRedfish sim;
    InitializeTrusting(sim.ca_file());
    // The image is 4096 bytes over the simulator's kept-body limit, so the simulator records only
    // its size and hash.
    std::string image(kp::test::kSimKeptBodyLimit + 4096, 'Z');
    kp::test::write_file(dir_ / "big.bin", image);
    TestTokenSource token({"test-token"});
    RedfishConnectionInfo c = ConnectionTo(sim, &token);
    RedfishResponse response;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(FileUploadWithPostData(buildRequest(c, "/redfish/v1/UpdateService/update-multipart",
                                                  "", c.auth),
                                     dir_ / "big.bin", "{}", buildRequestHeaders(c.auth),
                                     &response),
              0);
    // The client waits a second for "100 Continue" when it is not sent at once.
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(900));
    // The upload is multipart with two parts. The file part keeps an empty data field, and its
    // sha256 is 64 characters long, one hex digit per 4 bits of a 256-bit digest. The JSON part
    // "{}" is small enough to be kept in full.
    auto request = sim.requests().at(0);
    EXPECT_EQ(request.header("Expect"), "100-continue");
    ASSERT_EQ(request.parts.size(), 2u);
    EXPECT_EQ(request.parts[0].size, image.size());
    EXPECT_TRUE(request.parts[0].data.empty());
    EXPECT_EQ(request.parts[0].sha256.size(), 64u);
    EXPECT_EQ(request.parts[1].data, "{}");
}

TEST_F(SimRedfish, ItServesAnAddressItWasAskedFor) {
    kp::test::SimRedfish sim(SimRedfishOptions{.addresses = {"127.0.0.2"},
                                               .names = {.ips = {"127.0.0.2"}}});
    InitializeTrusting(sim.ca_file());
    TestTokenSource token({"test-token"});
    RedfishConnectionInfo c = ConnectionTo(sim, &token);
    c.host = "127.0.0.2";
    RedfishResponse response;
    EXPECT_EQ(GetURL(c, "/redfish/v1", c.auth, &response, false), 0);
    EXPECT_FALSE(sim.has_ipv6());
}

}  // namespace
