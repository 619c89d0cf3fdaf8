/*
 * Drives the four verb objects against a simulated Redfish service: GET, POST, the push upload
 * with post data, and the form upload. Every test initialises the library trusting the simulator's
 * CA and opens a connection with a token source. It then calls setParameters and executeRequest on
 * one object and checks the return code, the requests the simulator recorded and the lines written
 * to the log. The same object is reused after changing its parameters, to show that each
 * executeRequest uses the most recent setParameters call.
 */
#include <gtest/gtest.h>

#include "KPXRedfishCRUD.h"
#include "redfish_fixture.h"

namespace {

using kp::test::SimRedfish;
using kp::test::SimReply;
using redfish_test::RedfishTest;
using redfish_test::TestTokenSource;

// The multipart push address that the upload test posts to.
constexpr char kPush[] = "/redfish/v1/UpdateService/update-multipart";

class RedfishVerbs : public RedfishTest {};

TEST_F(RedfishVerbs, TheGetObjectLogsSuccessWithTheStatusAndFailureWithMinusOne) {
    SimRedfish sim;
    // Only /gone closes the connection without an answer; the Managers request before it gets the
    // simulator's normal reply.
    sim.script("GET", "/gone", {SimReply::close_without_answer()});
    InitializeTrusting(sim.ca_file());
    TestTokenSource token({"test-token"});
    RedfishConnectionInfo connection = ConnectionTo(sim, &token);
    KPXRedfishGETURI get;
    get.setParameters("/redfish/v1/Managers/bmc", "", "");
    RedfishResponse ok;
    EXPECT_EQ(get.executeRequest(connection, &ok), 0);
    EXPECT_NE(ok.bodyText().find("BMCReady"), std::string::npos);
    get.setParameters("/gone", "", "");
    RedfishResponse none;
    // A closed connection yields 0xC034 and, per the log line below, an HTTP status of -1.
    EXPECT_EQ(get.executeRequest(connection, &none), 0xC034);
    EXPECT_EQ(CountLog(" GET URI Success HTTP Status: 200"), 1u);
    EXPECT_EQ(CountLog(" GET URI Failed Status: -1"), 1u);
}

TEST_F(RedfishVerbs, ThePostObjectSendsTheBearerLineAndJsonContentTypeOnly) {
    SimRedfish sim;
    InitializeTrusting(sim.ca_file());
    // With an empty token the request still reaches the simulator, but with no Authorization
    // header, and the call returns 0xE191 instead of 0.
    for (std::string issued : {"test-token", ""}) {
        TestTokenSource token({issued});
        RedfishConnectionInfo connection = ConnectionTo(sim, &token);
        KPXRedfishPOSTURI post;
        post.setParameters("/redfish/v1/Systems/System.Embedded.1/Actions/ComputerSystem.Reset",
                           R"({"ResetType": "ForceRestart"})", "");
        RedfishResponse response;
        EXPECT_EQ(post.executeRequest(connection, &response), issued.empty() ? 0xE191 : 0);
    }
    auto requests = sim.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Authorization"), "bearer test-token");
    EXPECT_EQ(requests[0].header_count("Authorization"), 1u);
    EXPECT_EQ(requests[1].header_count("Authorization"), 0u);
    // Both requests carry exactly one Content-Type, application/json, and the same body, whether
    // or not a token was sent.
    for (const auto& r : requests) {
        EXPECT_EQ(r.header_count("Content-Type"), 1u);
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.body, R"({"ResetType": "ForceRestart"})");
    }
    EXPECT_EQ(CountLog("PostData : {\"ResetType\": \"ForceRestart\"}"), 2u);
}

TEST_F(RedfishVerbs, TheLastParametersWinAndEmptyPostDataTakesThePushRoad) {
    SimRedfish sim;
    InitializeTrusting(sim.ca_file());
    kp::test::write_file(dir_ / "image.bin", "image bytes");
    TestTokenSource token({"test-token"});
    RedfishConnectionInfo connection = ConnectionTo(sim, &token);
    KPXRedfishFileUploadForPostData upload;
    // With post data, the request is multipart with the file part first and the parameters part
    // second.
    upload.setParameters(kPush, R"({"Targets": []})", dir_ / "image.bin");
    RedfishResponse with_parameters;
    EXPECT_EQ(upload.executeRequest(connection, &with_parameters), 0);
    // Empty post data makes the next request send the file's bytes as a plain body, not multipart.
    upload.setParameters(kPush, "", dir_ / "image.bin");
    RedfishResponse raw;
    EXPECT_EQ(upload.executeRequest(connection, &raw), 0);
    // With multipart push on, the same empty post data still produces two parts, the parameters
    // first; that JSON holds an empty Targets list and OperationApplyTime OnReset, which the test
    // never set.
    SetMultipartPushEnabled(true);
    RedfishResponse pushed;
    EXPECT_EQ(upload.executeRequest(connection, &pushed), 0);

    auto requests = sim.requests();
    ASSERT_EQ(requests.size(), 3u);
    ASSERT_EQ(requests[0].parts.size(), 2u);
    EXPECT_EQ(requests[0].parts[0].name, "UpdateFile");
    EXPECT_EQ(requests[0].parts[1].name, "UpdateParameters");
    EXPECT_FALSE(requests[1].multipart);
    EXPECT_EQ(requests[1].body, "image bytes");
    ASSERT_EQ(requests[2].parts.size(), 2u);
    EXPECT_EQ(requests[2].parts[0].name, "UpdateParameters");
    EXPECT_EQ(requests[2].parts[0].data,
              "{\n\t\"Targets\":\t[],\n\t\"@Redfish.OperationApplyTime\":\t\"OnReset\"\n}");
    EXPECT_EQ(CountLog("KPXRedfishFileUploadForPost Response : {}"), 3u);
    RedfishResponse* missing = nullptr;
    // A null response pointer fails with RF_GENERAL_FAILURE; the test does not check whether
    // anything is sent.
    EXPECT_EQ(upload.executeRequest(connection, missing), RF_GENERAL_FAILURE);
}

TEST_F(RedfishVerbs, TheFormObjectUploadsTheFileByName) {
    SimRedfish sim(kp::test::SimRedfishOptions{.profile = "trovik16"});
    InitializeTrusting(sim.ca_file());
    kp::test::write_file(dir_ / "fw.d9", "d9 image");
    TestTokenSource token({"test-token"});
    RedfishConnectionInfo connection = ConnectionTo(sim, &token);
    KPXRedfishFileUpload upload;
    // The post data "ignored" does not stop the upload, which succeeds with status 201 and sends
    // the file under its base name fw.d9, not the full path.
    upload.setParameters("/redfish/v1/UpdateService/FirmwareInventory", "ignored", dir_ / "fw.d9");
    RedfishResponse response;
    EXPECT_EQ(upload.executeRequest(connection, &response), 0);
    EXPECT_EQ(response.httpStatus, 201);
    EXPECT_EQ(CountLog("uploadFileToServer retCode = 0, HttpStatus : 201"), 1u);
    EXPECT_EQ(sim.requests().at(0).parts.at(0).filename, "fw.d9");
}

}  // namespace
