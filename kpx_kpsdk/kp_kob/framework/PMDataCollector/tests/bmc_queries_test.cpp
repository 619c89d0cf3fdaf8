// The BMC queries against the simulated BMC: what each sends and what it makes of the answer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "GetIPMIBrandDetails.h"
#include "GetIPMIBrandDetails_testing.h"
#include "fake_platform.h"
#include "files.h"
#include "stderr_capture.h"
#include "temp_dir.h"

namespace {

using kp::test::SimBmc;
using Bytes = SimBmc::Bytes;
using Reply = SimBmc::Reply;

// Each query's request bytes, compared whole against what the simulated BMC records; the two
// product-name requests differ only in their third byte.
const Bytes kPmStatus = {0x30, 0xA9, 0x12, 0x00, 0x00, 0x00};
const Bytes kProductName = {0x30, 0xA9, 0x14, 0x00, 0x00, 0x00};
const Bytes kDefaultProductName = {0x30, 0xA9, 0x13, 0x00, 0x00, 0x00};
const Bytes kSystemId = {0x06, 0x59, 0x00, 0xC9, 0x00, 0x00};
const Bytes kLockdown = {0x30, 0xD0, 0x01, 0x29, 0x08, 0x00, 0x00, 0x00};
const Bytes kGeneration = {0x30, 0xBD};
const Bytes kColdReset = {0x06, 0x02};

// HeapText owns the strings the name and ID queries return and releases them with std::free.
struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
using HeapText = std::unique_ptr<char, FreeDeleter>;

// A null result becomes nullopt, so EXPECT_EQ can tell a failed query apart from one that returned
// an empty name.
std::optional<std::string> text_of(const HeapText& text) {
    if (!text) return std::nullopt;
    return std::string(text.get());
}

// A temporary current folder, the machine faked with the simulated BMC behind the device and
// the IPMI kernel modules loaded; the queries' process-wide state fresh around each test.
class BmcQueries : public ::testing::Test {
protected:
    // Process-wide query state is reset before each test. The shell hook reports success for every
    // line but flags any line not starting with "lsmod " as a failure.
    BmcQueries() {
        ResetIPMIBrandDetailsForTesting();
        fake_.on_shell([](const std::string& line) {
            EXPECT_EQ(line.rfind("lsmod ", 0), 0u) << line;
            return 0;
        });
    }
    // Reset again on teardown so the state one test leaves does not reach the next.
    ~BmcQueries() override { ResetIPMIBrandDetailsForTesting(); }

    // InitIPMILibrary, the query, ReleaseIPMILibrary, as the update side brackets them.
    template <typename Query>
    auto bracketed(Query query) {
        // Every bracketed query expects Init to succeed and Release to return 1; the query's own
        // result is passed back for the case's check.
        EXPECT_TRUE(InitIPMILibrary());
        auto result = query();
        EXPECT_EQ(ReleaseIPMILibrary(), 1);
        return result;
    }

    // All three device paths fail to open, so initialisation finds no device at all.
    void fail_every_node() {
        for (const char* node : {"/dev/ipmi0", "/dev/ipmi/0", "/dev/ipmidev/0"}) bmc_.fail_open(node);
    }

    // Members are built in declaration order, and this order matters: the temporary folder exists
    // before the chdir into it, and the fake platform rooted there exists before bmc_ binds to its
    // simulated BMC.
    kp::test::TempDir dir_;
    kp::test::ScopedChdir cwd_{dir_.path()};
    kp::test::FakePlatform fake_{dir_.str()};
    SimBmc& bmc_ = fake_.bmc();
};

TEST_F(BmcQueries, IdentityModuleStatusFromTheCompletionCode) {
    struct Case {
        const char* name;
        Reply reply;
        int expected;
    };
    // A full answer yields its fourth byte (3, 0xFE). Code 05 gives 1 and C9 gives -1. Codes 01,
    // 03 and C1 and a failed send all give 0.
    const std::vector<Case> cases = {
        {"status 3", Reply::bytes({0x00, 0x00, 0x00, 0x03}), 3},
        {"status 0xFE", Reply::bytes({0x00, 0x00, 0x00, 0xFE}), 0xFE},
        {"code 05", Reply::code(0x05), 1},
        {"code 01", Reply::code(0x01), 0},
        {"code 03", Reply::code(0x03), 0},
        {"code C1", Reply::code(0xC1), 0},
        {"code C9", Reply::code(0xC9), -1},
        {"failed send", Reply::send_fails(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bmc_.script(kPmStatus, {c.reply});
        // Each call must add exactly one request, and that request must be kPmStatus.
        const size_t before = bmc_.requests().size();
        EXPECT_EQ(bracketed(GetPMStatus), c.expected);
        const auto requests = bmc_.requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back(), kPmStatus);
    }
}

TEST_F(BmcQueries, ProductNamesAreHeapCopiesBoundedByTheRecord) {
    // A 253-byte answer fills the record to its end: no zero byte follows the name.
    Bytes full(253, 'N');
    // Byte 0 is the completion code and the name starts at byte 3, so 253 bytes leave 250 'N's
    // with no terminator; the expected string shows the copy stops at the record's end.
    full[0] = 0x00;
    struct Case {
        const char* name;
        Reply reply;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"name", Reply::bytes({0x00, 0x11, 0x22, 'R', '7', '5', '0', 0x00, 'x'}), "R750"},
        {"zero at byte 5", Reply::bytes({0x00, 0x11, 0x22, 0x00, 'x'}), ""},
        {"answer ends before byte 5", Reply::bytes({0x00}), ""},
        {"full record", Reply::bytes(full), std::string(250, 'N')},
        {"code C9", Reply::code(0xC9), std::nullopt},
        {"failed send", Reply::send_fails(), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both queries get the same reply, so each case checks both names against one expectation.
        bmc_.script(kProductName, {c.reply});
        bmc_.script(kDefaultProductName, {c.reply});
        EXPECT_EQ(text_of(bracketed([] { return HeapText(GetProductName()); })), c.expected);
        EXPECT_EQ(bmc_.requests().back(), kProductName);
        EXPECT_EQ(text_of(bracketed([] { return HeapText(GetDefaultProductName()); })), c.expected);
        EXPECT_EQ(bmc_.requests().back(), kDefaultProductName);
    }
}

TEST_F(BmcQueries, DefaultSystemIdIsFourUpperCaseDigitsLowByteFirst) {
    struct Case {
        const char* name;
        Reply reply;
        std::optional<std::string> expected;
    };
    // The ID bytes come low byte first, so 1B 0A prints "0A1B". An answer with no ID bytes prints
    // "0000"; C9 and a failed send give null.
    const std::vector<Case> cases = {
        {"revision only", Reply::bytes({0x00, 0x11}), "0000"},
        {"1B 0A", Reply::bytes({0x00, 0x11, 0x1B, 0x0A}), "0A1B"},
        {"FF FF", Reply::bytes({0x00, 0x11, 0xFF, 0xFF}), "FFFF"},
        {"code C9", Reply::code(0xC9), std::nullopt},
        {"failed send", Reply::send_fails(), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bmc_.script(kSystemId, {c.reply});
        EXPECT_EQ(text_of(bracketed([] { return HeapText(GetDefaultSystemID()); })), c.expected);
        EXPECT_EQ(bmc_.requests().back(), kSystemId);
    }
}

TEST_F(BmcQueries, SeventeenthGenerationIsCodes60To62) {
    struct Case {
        uint8_t code;
        bool expected;
    };
    // 0x5F and 0x63 are the boundaries on either side of the accepted range.
    for (const Case& c : {Case{0x5F, false}, Case{0x60, true}, Case{0x61, true}, Case{0x62, true},
                          Case{0x63, false}}) {
        SCOPED_TRACE(int{c.code});
        bmc_.update([&](SimBmc::State& s) { s.generation = c.code; });
        EXPECT_EQ(bracketed(check_is_system_17G), c.expected);
        EXPECT_EQ(bmc_.requests().back(), kGeneration);
    }
    // The code of an answer that did not count is not looked at.
    bmc_.script(kGeneration, {Reply::bytes({0xC9, 0, 0, 0, 0, 0, 0x61})});
    EXPECT_FALSE(bracketed(check_is_system_17G));
}

TEST_F(BmcQueries, LockdownKeepsTheLastAnswerThatCounted) {
    struct Step {
        const char* name;
        Reply reply;
        bool locked;
        uint64_t code;
    };
    // The simulated BMC starts locked, so the model reply reports locked with code 0.
    bmc_.update([](SimBmc::State& s) { s.locked = true; });
    // The steps share state and run in order. An empty answer, C9 and a failed send each keep the
    // previous result. C1 records unlocked with its code. C0 leaves the earlier C1 in place, and
    // 05 replaces it.
    const std::vector<Step> steps = {
        {"locked", Reply::model(), true, 0},
        // No completion code at all: no answer, so not "unlocked" either.
        {"an empty answer", Reply::bytes({}), true, 0},
        {"code C9", Reply::code(0xC9), true, 0},
        {"failed send", Reply::send_fails(), true, 0},
        {"code C1", Reply::code(0xC1), false, 0xC1},
        {"code C0 after retries", Reply::code(0xC0), false, 0xC1},
        {"code 05", Reply::code(0x05), false, 0x05},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        bmc_.script(kLockdown, {s.reply});
        const LockdownStatus status = bracketed(getlockdownstatus);
        EXPECT_EQ(status.locked, s.locked);
        EXPECT_EQ(status.completion_code, s.code);
        EXPECT_EQ(bmc_.requests().back(), kLockdown);
    }
}

TEST_F(BmcQueries, ColdResetCountsTheRequestNotTheAnswer) {
    // A C1 answer still counts as success, and only a failed send returns false; both attempts are
    // recorded as requests.
    bmc_.script(kColdReset, {Reply::code(0xC1)});
    EXPECT_TRUE(bracketed(send_trovik_reset_cmd));
    bmc_.script(kColdReset, {Reply::send_fails()});
    EXPECT_FALSE(bracketed(send_trovik_reset_cmd));
    EXPECT_EQ(bmc_.requests(), (std::vector<Bytes>{kColdReset, kColdReset}));
}

TEST_F(BmcQueries, ReleaseWithoutInitialisationTouchesNothing) {
    // Calling Release twice without Init returns 1 each time, with no device event and no shell
    // line.
    EXPECT_EQ(ReleaseIPMILibrary(), 1);
    EXPECT_EQ(ReleaseIPMILibrary(), 1);
    EXPECT_TRUE(bmc_.events().empty());
    EXPECT_TRUE(fake_.shell_lines().empty());
}

TEST_F(BmcQueries, QueriesWithoutALibraryFoldIntoTheirFailureValue) {
    // Without Init each query returns its failure value and never reaches the device.
    EXPECT_EQ(GetPMStatus(), 0);
    EXPECT_EQ(HeapText(GetProductName()), nullptr);
    EXPECT_EQ(HeapText(GetDefaultSystemID()), nullptr);
    EXPECT_FALSE(check_is_system_17G());
    EXPECT_FALSE(send_trovik_reset_cmd());
    EXPECT_FALSE(getlockdownstatus().locked);
    EXPECT_TRUE(bmc_.events().empty());
}

TEST_F(BmcQueries, FailedInitialisationKeepsTheInstanceForTheNextCall) {
    fail_every_node();
    {
        // The failed initialisation's standard error goes to a file in the temporary folder.
        kp::test::StderrCapture err(dir_ / "stderr.txt");
        EXPECT_FALSE(InitIPMILibrary());
    }
    // Nothing is sent while no node opens.
    EXPECT_TRUE(bmc_.sent().empty());
    // The instance stayed: a query made now reaches the device that has come up.
    bmc_.fail_open("/dev/ipmi0", 0);
    bmc_.update([](SimBmc::State& s) { s.pm_status = 2; });
    EXPECT_EQ(GetPMStatus(), 2);
    EXPECT_TRUE(InitIPMILibrary());
    EXPECT_EQ(ReleaseIPMILibrary(), 1);
    // After Release no descriptor on the simulated device stays open.
    EXPECT_TRUE(bmc_.open_fds().empty());
}

TEST_F(BmcQueries, SecureUpdateRoundEndsAndClosesTheHandleItWasGiven) {
    // One round sends three requests, ends the session and closes its handle once each, and its
    // last pause is 3000 ms.
    EXPECT_EQ(bracketed(GetBrandInformationPath), 0);
    const auto requests = bmc_.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0], (Bytes{0x30, 0xA2, 0x21, 0xFA, 0x00, 0x07, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(requests[1], (Bytes{0x30, 0xA2, 0x23, 0x01, 0x0A, 0, 0, 0, 0}));
    EXPECT_EQ(requests[2], (Bytes{0x30, 0xA2, 0x01, 0x01, 0x0A, 0, 0}));
    const auto su = bmc_.state().secure_update;
    EXPECT_EQ(su.ends, 1);
    EXPECT_EQ(su.closes, 1);
    EXPECT_FALSE(su.session_open);
    EXPECT_EQ(fake_.sleeps().back(), std::chrono::milliseconds(3000));

    // A handle with a zero byte is no handle: nothing follows the begin request.
    bmc_.update([](SimBmc::State& s) { s.secure_update.handle = 0x0A00; });
    EXPECT_EQ(bracketed(GetBrandInformationPath), 0);
    // The count grows from 3 to 4: only the begin request is sent.
    EXPECT_EQ(bmc_.requests().size(), 4u);
}

TEST_F(BmcQueries, WithTheMarkerTheQueriesLogTheirTexts) {
    // An empty kobdebuglog file in the current folder turns on logging to kvtipmi_internal.log.
    kp::test::write_file("kobdebuglog", "");
    bmc_.script(kProductName, {Reply::code(0xC9)});
    bmc_.update([](SimBmc::State& s) { s.generation = 0x61; });
    ASSERT_TRUE(InitIPMILibrary());
    EXPECT_EQ(HeapText(GetProductName()), nullptr);
    EXPECT_TRUE(check_is_system_17G());
    ReleaseIPMILibrary();
    const std::string log = kp::test::read_file("kvtipmi_internal.log");
    // A missing name is shown empty.
    EXPECT_NE(log.find("Product Name is \n"), std::string::npos) << log;
    // Generation 0x61 is logged in decimal as 97.
    EXPECT_NE(log.find("System Gen code = 97\n"), std::string::npos) << log;
    EXPECT_NE(log.find("GetIPMIBrandDetails"), std::string::npos) << log;
}

}  // namespace
