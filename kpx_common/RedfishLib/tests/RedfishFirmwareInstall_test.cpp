// The two install roads against the simulated services: what goes to the BMC, in which order,
// the retries of a failed upload, and job locations the client must not follow.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <memory>

#include "CurlBindings.h"
#include "KPXImplRedfishSoftwareUpdate.h"
#include "RedfishJson.h"
#include "update_services_fixture.h"

namespace {

using namespace redfish_test;

// Runs on the update-services fixture. Start sets the simulated BMC's profile, Update builds the
// update object on the named addresses, and RequestLines, RequestsTo, Requests, CountLog and the
// sleep lists read back what the run did.
class FirmwareInstall : public UpdateServicesTest {};

// The text of a member reached through the names.
std::string JsonText(const std::string& json, std::initializer_list<const char*> names) {
    // Document owns the parsed tree, so it is released on each return path.
    redfish_json::Document root = redfish_json::Parse(json);
    const cJSON* item = redfish_json::Member(root.get(), names);
    if (item == nullptr) return "<missing>";
    // For an array only the first element is read: ["/x"] gives "/x". An empty array or a
    // non-string gives "<not text>", while "<missing>" marks a member that is not there at all.
    if (cJSON_IsArray(item)) item = cJSON_GetArrayItem(item, 0);
    return item != nullptr && cJSON_IsString(item) ? item->valuestring : "<not text>";
}

std::vector<std::string> PartNames(const SimRequest& r) {
    std::vector<std::string> names;
    // Names in the order the form sent them, so a reordered form fails the comparison.
    for (const auto& p : r.parts) names.push_back(p.name);
    return names;
}

TEST_F(FirmwareInstall, ATrovikUpTo16GUploadsInstallsAndFollowsTheJob) {
    Start("trovik16");
    const std::string image = Image();
    auto update = Update(kOemInstall, kInventory);
    IKPXRedfishUpdateJobMessage* raw = nullptr;
    EXPECT_EQ(update->InstallPackageWithJobMessage(image.c_str(), &raw), 0);
    // The caller owns the handed-out message; wrapping it at once deletes it whatever the
    // assertions do.
    std::unique_ptr<IKPXRedfishUpdateJobMessage> message(raw);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->getMessage(), "Job completed successfully.");
    EXPECT_EQ(message->getMessageId(), "RED001");
    // The full order: readiness through the JV status POST, the inventory read that yields the
    // ETag, the upload, the install, then one read of the job the install answer named.
    EXPECT_EQ(RequestLines(), (std::vector<std::string>{
                                  "POST " + std::string(kJVStatus),
                                  "GET " + std::string(kInventory),
                                  "POST " + std::string(kInventory),
                                  "POST " + std::string(kOemInstall),
                                  "GET " + std::string(kJob100),
                              }));
    // The form upload, guarded by the collection's ETag as the BMC wrote it.
    SimRequest upload = RequestsTo("POST", kInventory).at(0);
    EXPECT_EQ(PartNames(upload), (std::vector<std::string>{"sendfile", "filename", "submit"}));
    EXPECT_EQ(upload.parts[0].data, "firmware image bytes");
    // The weak tag is passed on with its W/ prefix and quotes exactly as the BMC sent it.
    EXPECT_EQ(upload.header("If-Match"), "W/\"16\"");
    EXPECT_EQ(upload.header("Authorization"), "bearer test-token");
    // The install names the uploaded image.
    SimRequest install = RequestsTo("POST", kOemInstall).at(0);
    EXPECT_EQ(install.header("Content-Type"), "application/json");
    EXPECT_EQ(JsonText(install.body, {"SoftwareIdentityURIs"}),
              "/redfish/v1/UpdateService/FirmwareInventory/Available-159-1.2.4");
    EXPECT_EQ(JsonText(install.body, {"InstallUpon"}), "NextReboot");
    // One 10-second pause in the whole run, read from the clock seam rather than waited out.
    EXPECT_EQ(SleepSeconds(), std::vector<long>{10});
    // The BMC type and generation are logged once per install.
    EXPECT_EQ(CountLog("m_eConnectedBMCType = [1] m_genType = [5]"), 1u);
    EXPECT_EQ(CountLog("InstallPackage RetCode: 0"), 1u);
}

TEST_F(FirmwareInstall, ThePushRoadByBmcKindAndUploadForm) {
    struct Case {
        std::string profile;
        bool multipart;
        std::vector<std::string> requests;
        std::string parametersTarget;  // first "Targets" entry of the parameters part
    };
    const std::string push = "POST " + std::string(kMultipart);
    const std::vector<Case> cases = {
        // A 17G Trovik: readiness by its JV status, no PATCH, the task monitor read as a task.
        {"trovik17",
         true,
         {"POST " + std::string(kJVStatus), push, "GET " + std::string(kTask)},
         "<not text>"},
        // The YMB: its own readiness, the apply time PATCHed, the task monitor polled.
        {"ymb",
         true,
         {"GET " + std::string(kBmcResource), "PATCH " + std::string(kUpdateService), push,
          "GET " + std::string(kTaskMonitor)},
         "/redfish/v1/Managers/bmc"},
        {"ymb",
         false,
         {"GET " + std::string(kBmcResource), "PATCH " + std::string(kUpdateService), push,
          "GET " + std::string(kTaskMonitor)},
         ""},
    };
    // Each Start sets up the case's profile anew, so RequestLines compares only this case's
    // requests.
    for (const auto& c : cases) {
        Start(c.profile);
        SetMultipartPushEnabled(c.multipart);
        const std::string image = Image("pushed image");
        auto update = Update(kMultipart, kMultipart, kMultipart);
        // A pointer value nothing may dereference. It is left in place only when the push road
        // writes no message, which the check after the call shows.
        auto sentinel = reinterpret_cast<IKPXRedfishUpdateJobMessage*>(0x1);
        IKPXRedfishUpdateJobMessage* message = sentinel;
        EXPECT_EQ(update->InstallPackageWithJobMessage(image.c_str(), &message), 0) << c.profile;
        EXPECT_EQ(message, sentinel) << "no message on the push road";
        EXPECT_EQ(RequestLines(), c.requests) << c.profile;
        SimRequest upload = RequestsTo("POST", kMultipart).at(0);
        if (c.multipart) {
            ASSERT_EQ(PartNames(upload),
                      (std::vector<std::string>{"UpdateParameters", "UpdateFile"}));
            EXPECT_EQ(upload.parts[1].data, "pushed image");
            // The Targets entry differs by kind: the 17G Trovik sends an empty array, read as
            // "<not text>", and the YMB names its manager.
            EXPECT_EQ(JsonText(upload.parts[0].data, {"Targets"}), c.parametersTarget);
            EXPECT_EQ(JsonText(upload.parts[0].data, {"@Redfish.OperationApplyTime"}), "OnReset");
        } else {
            // Without multipart push the image goes as the raw request body, so the case's
            // expected target is never read.
            EXPECT_FALSE(upload.multipart);
            EXPECT_EQ(upload.body, "pushed image");
            EXPECT_EQ(upload.header("Content-Type"), "application/octet-stream");
        }
        // Only the YMB sets its apply time by PATCH before the push; the Trovik road sends no
        // PATCH.
        if (c.profile == "ymb") {
            EXPECT_EQ(JsonText(RequestsTo("PATCH", kUpdateService).at(0).body,
                               {"HttpPushUriOptions", "HttpPushUriApplyTime", "ApplyTime"}),
                      "OnReset");
        }
    }
    // Only the trovik17 case reads the task the monitor address was rewritten to, so this line
    // appears once across the three cases.
    EXPECT_EQ(CountLog("locationURI == /redfish/v1/TaskService/Tasks/1"), 1u);
}

TEST_F(FirmwareInstall, AGenerationThatCouldNotBeReadTakesTheTrovikRoad) {
    Start("trovik16");
    // The generation query fails in transfer. The install still runs on the Trovik road with
    // generation -1, as the single POST to the OEM install shows.
    bmc_.script(kGeneration, {SimBmc::Reply::send_fails()});
    auto update = Update(kOemInstall, kInventory);
    EXPECT_EQ(update->InstallPackageWithJobMessage(Image().c_str(), nullptr), 0);
    EXPECT_EQ(update->generation(), -1);
    EXPECT_EQ(Requests("POST", kOemInstall), 1u);
    // A kind that cannot be learned ends before anything is sent.
    bmc_.script(kBmcKind, {SimBmc::Reply::send_fails()});
    // The count before and after proves the refusal sends nothing at all, not even a readiness
    // check.
    const size_t before = Sim().requests().size();
    EXPECT_EQ(update->InstallPackageWithJobMessage(Image().c_str(), nullptr), RF_GENERAL_FAILURE);
    EXPECT_EQ(Sim().requests().size(), before);
    EXPECT_EQ(CountLog("Failed to retreive BMC type"), 1u);
}

TEST_F(FirmwareInstall, AnUploadThatFailsInTransferIsTriedThreeTimes) {
    struct Case {
        std::string profile;
        long pause;
    };
    // The Trovik road pauses 10 seconds between tries and the YMB road 5; three tries give two
    // pauses.
    for (const Case& c : {Case{"trovik16", 10}, Case{"ymb", 5}}) {
        Start(c.profile);
        SetMultipartPushEnabled(true);
        const std::string target = c.profile == "ymb" ? kMultipart : kInventory;
        // The upload target closes every connection without answering; each road has its own
        // install and upload addresses.
        Sim().script("POST", target, {SimReply::close_without_answer()});
        const size_t sleeps = platform_.sleeps().size();
        auto update = Update(c.profile == "ymb" ? kMultipart : kOemInstall,
                             c.profile == "ymb" ? kMultipart : kInventory);
        const int result = update->InstallPackageWithJobMessage(Image().c_str(), nullptr);
        // A transfer failure comes back in the 0xC000 range, not as an HTTP status in 0xE000.
        EXPECT_GE(result, 0xC001) << c.profile;
        EXPECT_LE(result, 0xDFFF) << c.profile;
        EXPECT_EQ(Requests("POST", target), 3u) << c.profile;
        EXPECT_EQ(SleepsSince(sleeps), (std::vector<long>{c.pause, c.pause})) << c.profile;
    }
    // The YMB's retry repeats its readiness check and the PATCH.
    EXPECT_EQ(Requests("PATCH", kUpdateService), 3u);
    EXPECT_EQ(Requests("GET", kBmcResource), 3u);
    // An HTTP failure is not retried.
    Sim().script("POST", kMultipart, {SimReply::with_status(500)});
    // No Start here, so the YMB simulation of the last loop case stays; its three earlier POSTs
    // plus one for the single HTTP 500 try make four.
    auto update = Update(kMultipart, kMultipart);
    // InstallPackageYMB is called directly, so the BMC type and generation must be read first.
    ASSERT_EQ(update->queryBMCTypeAndGeneration(), 0);
    // 0xE000 | 500 is 0xE1F4, the status carried in the low bits.
    EXPECT_EQ(update->InstallPackageYMB(Image().c_str()), 0xE000 | 500);
    EXPECT_EQ(Requests("POST", kMultipart), 4u);
}

TEST_F(FirmwareInstall, ABusyInventoryIsAskedElevenTimes) {
    Start("trovik16");
    Sim().script("GET", kInventory, {SimReply::with_status(503)});
    RedfishResponse response;
    EXPECT_EQ(Update(kOemInstall, kInventory)->getInventory(&response), 0xE000 | 503);
    // getInventory makes 11 tries of its own, and each is a GET of 11 retry cycles, so 121 GETs
    // reach the busy inventory.
    EXPECT_EQ(Requests("GET", kInventory), 11u * 11u);
    // getInventory's own counter runs from 10 down to 0, and each value is logged once.
    for (int count = 10; count >= 0; --count) {
        EXPECT_EQ(CountLog(" getInventory HTTP Status: 503, sleepSec = 10, retCount = " +
                           std::to_string(count)),
                  1u)
            << count;
    }
    EXPECT_EQ(response.httpStatus, 503);
}

// Lines handed to the HTTP library's header list, by a stand-in for its append.
std::vector<std::string>& AppendedLines() {
    // Static so that the plain function RecordingAppend, passed by address, can reach it.
    static std::vector<std::string> lines;
    return lines;
}
// Records each line and returns a non-null list, either the given one or a static dummy, so the
// code under test goes on as after a successful append; nothing is allocated.
curl_slist* RecordingAppend(curl_slist* list, const char* line) {
    static curl_slist dummy{};
    AppendedLines().push_back(line);
    return list != nullptr ? list : &dummy;
}
// Accepts every option, so installing the list on the fake handle cannot fail.
CURLcode AcceptingSetopt(CURL*, CURLoption, ...) {
    return CURLE_OK;
}

TEST_F(FirmwareInstall, AnInventoryWithoutETagStillSendsIfMatch) {
    Start("trovik16");
    // The collection answer carries no ETag header.
    Sim().script("GET", kInventory, {SimReply::json(200, R"({"Members": []})")});
    RedfishResponse response;
    // The upload still goes out once, and the log notes that no ETag was found.
    EXPECT_EQ(Update(kOemInstall, kInventory)->uploadFileToServer(Image().c_str(), &response), 0);
    EXPECT_EQ(Requests("POST", kInventory), 1u);
    EXPECT_EQ(CountLog("Etag Data Found: False"), 1u);
    // Nothing to upload: nothing is sent.
    EXPECT_EQ(Update(kOemInstall, kInventory)->uploadFileToServer(nullptr, &response),
              RF_GENERAL_FAILURE);
    EXPECT_EQ(Requests("POST", kInventory), 1u);

    // The service drops a header without a value when it reads a request, so the form of the
    // line is checked where it is handed over: "Name:" alone would make the library leave the
    // header out.
    clearCurlFunctionsForTesting();
    setCurlFunction(CURL_FN_SLIST_APPEND, reinterpret_cast<void*>(&RecordingAppend));
    setCurlFunction(CURL_FN_EASY_SETOPT, reinterpret_cast<void*>(&AcceptingSetopt));
    AppendedLines().clear();
    int handle = 0;
    buildHeaderList(reinterpret_cast<CURL*>(&handle),
                    {{"Authorization", "bearer t"}, {"If-Match", ""}});
    clearCurlFunctionsForTesting();
    // An empty value reaches the library as "If-Match;", the form that sends the name with nothing
    // after it.
    EXPECT_EQ(AppendedLines(), (std::vector<std::string>{"Authorization:bearer t", "If-Match;"}));
}

TEST_F(FirmwareInstall, ALowerCaseLocationNamesTheJobButNotTheImage) {
    Start("trovik16");
    // Both answers spell the header name in lower case.
    Sim().script("POST", kInventory,
                 {SimReply::json(201, "{}").with_header(
                     "location", "/redfish/v1/UpdateService/FirmwareInventory/Available-1")});
    Sim().script("POST", kOemInstall, {SimReply::json(202, "{}").with_header("location", kJob100)});
    // The install body stays empty, so the upload's location did not name the image; the install
    // answer's location still leads to one job read.
    EXPECT_EQ(Update(kOemInstall, kInventory)->InstallPackage(Image().c_str()), 0);
    EXPECT_EQ(RequestsTo("POST", kOemInstall).at(0).body, "");
    EXPECT_EQ(Requests("GET", kJob100), 1u);
    EXPECT_EQ(CountLog("PostData: "), 1u);
}

TEST_F(FirmwareInstall, AJobLocationIsFollowedOnlyOnTheSameBmc) {
    struct Case {
        std::string profile;
        std::string location;  // "<own>" stands for "https://127.0.0.1:<the service's port>"
        int result;
        std::string polled;  // empty: nothing after the POST
    };
    const std::vector<Case> cases = {
        {"trovik16", "//h/x", RF_JOB_QUERY_FAILED, ""},  // the poll finds no job to read
        {"ymb", "https://h/x", RF_GENERAL_FAILURE, ""},  // no task monitor to follow
        {"ymb", "https://127.0.0.1:1/x", RF_GENERAL_FAILURE, ""},
        {"ymb", "<own>" + std::string(kTaskMonitor), 0, kTaskMonitor},
        {"trovik17", "<own>" + std::string(kTaskMonitor), 0, kTask},
        // HTTP's optional white space around the value, tabs included.
        {"trovik16", "\t" + std::string(kJob100) + "\t", 0, kJob100},
        {"ymb", "\t<own>" + std::string(kTaskMonitor) + " \t", 0, kTaskMonitor},
    };
    const std::string refusal =
        "Refused the job location the BMC named: not a plain absolute path on the BMC";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile + " " + c.location);
        Start(c.profile);
        SetMultipartPushEnabled(true);
        std::string location = c.location;
        // "<own>" is five characters long and is replaced by the service's own origin, so the
        // location lies on the same BMC.
        if (const size_t own = location.find("<own>"); own != std::string::npos) {
            location.replace(own, 5, "https://127.0.0.1:" + std::to_string(Sim().port()));
        }
        // The 16G Trovik installs through the OEM action; the other profiles push to the multipart
        // address.
        const std::string posted = c.profile == "trovik16" ? kOemInstall : kMultipart;
        Sim().script("POST", posted, {SimReply::json(202, "{}").with_header("Location", location)});
        auto update = c.profile == "trovik16" ? Update(kOemInstall, kInventory)
                                              : Update(kMultipart, kMultipart);
        // The log already holds lines of earlier cases, so refusals are counted before and after.
        const size_t refusals = CountLog(refusal);
        EXPECT_EQ(update->InstallPackageWithJobMessage(Image().c_str(), nullptr), c.result);
        // When nothing is polled the POST is the last request and exactly one refusal was logged;
        // a followed location logs none.
        EXPECT_EQ(RequestLines().back(), c.polled.empty() ? "POST " + posted : "GET " + c.polled);
        EXPECT_EQ(CountLog(refusal) - refusals, c.polled.empty() ? 1u : 0u);
    }
}

TEST_F(FirmwareInstall, AFailedInstallHandsOutNoEarlierJobsMessage) {
    Start("trovik16");
    auto update = Update(kOemInstall, kInventory);
    IKPXRedfishUpdateJobMessage* raw = nullptr;
    ASSERT_EQ(update->InstallPackageWithJobMessage(Image().c_str(), &raw), 0);
    std::unique_ptr<IKPXRedfishUpdateJobMessage> first(raw);
    ASSERT_NE(first, nullptr);
    // The first install's job message carries the job's message id.
    EXPECT_EQ(first->getMessageId(), "RED001");
    // The next image is refused: its job never ran and has nothing to say.
    Sim().script("POST", kInventory, {SimReply::json(400, R"({"error": "bad image"})")});
    raw = nullptr;
    EXPECT_EQ(update->InstallPackageWithJobMessage(Image().c_str(), &raw), 0xE000 | 400);
    std::unique_ptr<IKPXRedfishUpdateJobMessage> second(raw);
    ASSERT_NE(second, nullptr);
    // The second message exists but is empty: nothing from the first job carries over.
    EXPECT_EQ(second->getMessage(), "");
    EXPECT_EQ(second->getMessageId(), "");
}

}  // namespace
