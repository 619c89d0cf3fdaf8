/*
 * Exercises KVTIPMIInterfaceImpl end to end against the fixture's simulated BMC and fake platform.
 * The tests cover opening the device, refusing bad or stale records, per-thread sessions, how
 * settings pass from Initialize to the next session, and what the internal log may hold. bmc_
 * records opens, sends, closes and state, and fake_ records shell lines and sleeps, so each test
 * checks counts rather than timing.
 */
#include <cstdio>
#include <latch>
#include <thread>

#include "ipmi_fixture.h"
#include "stderr_capture.h"

namespace ipmi_test {
namespace {

using Reply = SimBmc::Reply;
using kp::test::file_exists;
using kp::test::StderrCapture;
using kp::test::read_file;
using kp::test::write_file;

// Device nodes in the order the library tries them.
const std::vector<std::string> kNodes = {"/dev/ipmi0", "/dev/ipmi/0", "/dev/ipmidev/0"};

using IpmiFacade = IpmiTest;

TEST_F(IpmiFacade, NoDeviceTakesFivePassesThenALaterRequestOpensIt) {
    for (const auto& node : kNodes) bmc_.fail_open(node);
    KVTIPMIInterfaceImpl facade;
    StderrCapture err(dir_ / "stderr.txt");
    // With no node opening, Initialize reports INVALID_PARAMETER and prints one line to stderr.
    EXPECT_EQ(facade.Initialize(nullptr), IPMI_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(err.text(), "Can't open IPMI device\n");

    std::vector<std::string> expected;
    // Five passes over the three nodes make 15 opens, with one 1000 ms sleep per pass.
    for (int pass = 0; pass < 5; ++pass) expected.insert(expected.end(), kNodes.begin(), kNodes.end());
    EXPECT_EQ(bmc_.opens(), expected);
    EXPECT_EQ(fake_.sleeps(), std::vector<milliseconds>(5, milliseconds(1000)));

    // The session stayed, uninitialised: the next request opens the device itself.
    bmc_.fail_open("/dev/ipmi/0", 0);
    IPMIRequestRecord record = make_record({0x30, 0xBD});
    EXPECT_EQ(facade.IPMIRequest(&record), 0u);
    // 15 opens from the failed start, then /dev/ipmi0 failing again and /dev/ipmi/0 opening: 17.
    EXPECT_EQ(bmc_.opens().size(), 17u);
    EXPECT_EQ(bmc_.opens().back(), "/dev/ipmi/0");
    EXPECT_EQ(record.response[8], 0x50);
}

TEST_F(IpmiFacade, InvalidRecordsTouchNothing) {
    KVTIPMIInterfaceImpl facade;
    EXPECT_EQ(facade.IPMIRequest(nullptr), IPMI_STATUS_INVALID_PARAMETER);
    // Lengths 0 and 1 are refused like 256 and 0xFFFFFFFF, before any response byte is written.
    for (uint32_t length : {0u, 1u, 256u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(length);
        IPMIRequestRecord record = make_record({0x06, 0x01});
        record.requestLength = length;
        record.response[0] = 0x77;
        EXPECT_EQ(facade.IPMIRequest(&record), IPMI_STATUS_INVALID_PARAMETER);
        EXPECT_EQ(record.response[0], 0x77);
    }
    // No open, send or close reached the simulated BMC.
    EXPECT_TRUE(bmc_.events().empty());
}

TEST_F(IpmiFacade, DriverThatCannotLoadFailsBeforeAnyOpen) {
    std::map<std::string, int> shell;
    for (const char* m : {"ipmi_msghandler", "ipmi_devintf", "ipmi_si"}) {
        shell[lsmod(m)] = 256;
        shell[modprobe(m)] = 256;
        shell[rmmod(m)] = 0;
    }
    fake_.on_shell(strict_shell(shell));
    KVTIPMIInterfaceImpl facade;
    EXPECT_EQ(facade.Initialize(nullptr), IPMI_STATUS_DRIVER_NOT_LOADED);
    EXPECT_TRUE(bmc_.events().empty());
    // Removal still runs after the failure and ends with the first-loaded module.
    EXPECT_EQ(fake_.shell_lines().back(), rmmod("ipmi_msghandler"));
}

TEST_F(IpmiFacade, RecordWithoutSettingsComesBackWithTheSessions) {
    // 5 and 50 are the handler defaults that a record without settings picks up.
    const IPMISessionSettings s = settings_in_use();
    EXPECT_EQ(s.RetryCount, 5);
    EXPECT_EQ(s.RetryInterval, 50);
    EXPECT_EQ(bmc_.state().cold_resets, 1);
}

// A record sent without settings comes back pointing at its session's: sent again after that
// session ended, it is refused before anything is written through that pointer.
TEST_F(IpmiFacade, ARecordSentAgainAfterItsSessionEndedIsRefused) {
    KVTIPMIInterfaceImpl facade;
    IPMIRequestRecord record = make_record({0x06, 0x02});
    ASSERT_EQ(facade.IPMIRequest(&record), 0u);
    ASSERT_NE(record.settings, nullptr);
    // On the live session it goes, as often as the caller likes.
    EXPECT_EQ(facade.IPMIRequest(&record), 0u);

    facade.Release();
    record.response[0] = 0x77;
    // Release marked the slot ended, so the resend is refused and response[0] keeps the 0x77
    // planted just before.
    EXPECT_EQ(facade.IPMIRequest(&record), IPMI_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(record.response[0], 0x77);
    EXPECT_EQ(bmc_.sent().size(), 2u);

    // Ending every session with a facade's destruction does the same.
    auto other = std::make_unique<KVTIPMIInterfaceImpl>();
    IPMIRequestRecord second = make_record({0x06, 0x02});
    ASSERT_EQ(other->IPMIRequest(&second), 0u);
    other.reset();
    // All facades share the store, so another facade's ended session is recognised here too.
    EXPECT_EQ(facade.IPMIRequest(&second), IPMI_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(bmc_.sent().size(), 3u);

    // Cleared again, the record goes on a new session; the ended ones' records stay refused.
    record = make_record({0x06, 0x02});
    EXPECT_EQ(facade.IPMIRequest(&record), 0u);
    // The four accepted sends of this request make 4; refused ones add none.
    EXPECT_EQ(bmc_.state().cold_resets, 4);
    EXPECT_EQ(facade.IPMIRequest(&second), IPMI_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(bmc_.sent().size(), 4u);
}

// A later session, on another thread, never takes over an ended session's settings: the stale
// record stays refused and the other session's live settings stay as they are.
TEST_F(IpmiFacade, AStaleRecordNeverReachesALaterSessionsSettings) {
    KVTIPMIInterfaceImpl facade;
    IPMIRequestRecord stale = make_record({0x06, 0x02});
    ASSERT_EQ(facade.IPMIRequest(&stale), 0u);
    facade.Release();

    std::latch sent(1);
    std::latch resent(1);
    IPMISessionSettings* live = nullptr;
    // The thread's first request on this facade starts its own session.
    std::thread other([&] {
        IPMIRequestRecord own = make_record({0x06, 0x02});
        EXPECT_EQ(facade.IPMIRequest(&own), 0u);
        live = own.settings;
        live->PollingCommand = 7;
        live->PollingByte = 3;
        sent.count_down();
        resent.wait();
        facade.Release();
    });
    sent.wait();
    // The other thread's session took a new slot, not the released one.
    EXPECT_NE(live, stale.settings);
    EXPECT_EQ(facade.IPMIRequest(&stale), IPMI_STATUS_INVALID_PARAMETER);
    // The refused resend wrote nothing through any settings pointer: the live slot's 7 and 3
    // remain.
    EXPECT_EQ(live->PollingCommand, 7);
    EXPECT_EQ(live->PollingByte, 3);
    resent.count_down();
    other.join();
    // Two sends: the stale record's first one and the other thread's own.
    EXPECT_EQ(bmc_.sent().size(), 2u);
}

TEST_F(IpmiFacade, SettingsGivenToALiveSessionWaitForTheNextSession) {
    bmc_.script({0x30, 0xBD}, {Reply::code(0xC0)});
    KVTIPMIInterfaceImpl facade;
    ASSERT_EQ(facade.Initialize(nullptr), 0u);
    const IPMISessionSettings two{60, 5, 2, 50, 0, 0};
    // The session is already initialised, so these settings are held for the next session instead
    // of being applied.
    ASSERT_EQ(facade.Initialize(&two), 0u);
    IPMIRequestRecord record = make_record({0x30, 0xBD});
    ASSERT_EQ(facade.IPMIRequest(&record), 0u);
    // Under the scripted reply the request is repeated: 5 sends under the defaults, over one open.
    EXPECT_EQ(bmc_.sent().size(), 5u);
    EXPECT_EQ(bmc_.opens().size(), 1u);

    facade.Release();
    record = make_record({0x30, 0xBD});
    ASSERT_EQ(facade.IPMIRequest(&record), 0u);
    // The next session uses `two` and adds 2 sends, for 7 in all.
    EXPECT_EQ(bmc_.sent().size(), 7u);
}

TEST_F(IpmiFacade, DestroyingOneFacadeEndsEverySessionAndTheNextStartsFromTheDefaults) {
    bmc_.script({0x30, 0xBD}, {Reply::code(0xC0)});
    auto first = std::make_unique<KVTIPMIInterfaceImpl>();
    KVTIPMIInterfaceImpl second;
    const IPMISessionSettings two{60, 5, 2, 50, 0, 0};
    ASSERT_EQ(first->Initialize(&two), 0u);
    // Destroying one facade ends every session, closes every descriptor and drops the held `two`.
    first.reset();
    EXPECT_TRUE(bmc_.open_fds().empty());

    IPMIRequestRecord record = make_record({0x30, 0xBD});
    ASSERT_EQ(second.IPMIRequest(&record), 0u);
    EXPECT_EQ(bmc_.opens().size(), 2u);
    // second reopens the device (2 opens) and sends 5 times under the defaults, not under `two`.
    EXPECT_EQ(bmc_.sent().size(), 5u);
}

TEST_F(IpmiFacade, TwoThreadsHaveTwoSessionsAndOneReleaseLeavesTheOther) {
    KVTIPMIInterfaceImpl facade;
    std::latch both_sent(2);
    std::latch released(1);
    // Starts at 99 so that the check fails if thread b never stores a result.
    unsigned after_release = 99;
    auto reset_bmc = [&] {
        IPMIRequestRecord record = make_record({0x06, 0x02});
        return facade.IPMIRequest(&record);
    };
    std::thread a([&] {
        EXPECT_EQ(facade.Initialize(nullptr), 0u);
        EXPECT_EQ(reset_bmc(), 0u);
        both_sent.arrive_and_wait();
        // Release ends only the calling thread's session.
        facade.Release();
        released.count_down();
    });
    std::thread b([&] {
        EXPECT_EQ(facade.Initialize(nullptr), 0u);
        EXPECT_EQ(reset_bmc(), 0u);
        both_sent.arrive_and_wait();
        released.wait();
        after_release = reset_bmc();
    });
    a.join();
    b.join();
    EXPECT_EQ(after_release, 0u);
    const auto sent = bmc_.sent();
    ASSERT_EQ(sent.size(), 3u);
    // Each thread opened its own descriptor.
    EXPECT_NE(sent[0].fd, sent[1].fd);
    std::vector<int> closed;
    for (const auto& e : bmc_.events())
        if (e.call == SimBmc::Event::Call::Close) closed.push_back(e.fd);
    ASSERT_EQ(closed.size(), 1u);
    // Only the releasing thread's descriptor closed; b's third send used its own, which is the
    // only one still open.
    EXPECT_NE(sent[2].fd, closed[0]);
    EXPECT_TRUE(closed[0] == sent[0].fd || closed[0] == sent[1].fd);
    EXPECT_EQ(bmc_.open_fds(), std::vector<int>{sent[2].fd});
}

TEST_F(IpmiFacade, WithoutTheMarkerNoLogFileIsMade) {
    bmc_.script({0x06, 0x01}, {Reply::code(0x00)});
    {
        KVTIPMIInterfaceImpl facade;
        ASSERT_EQ(facade.Initialize(nullptr), 0u);
        IPMIRequestRecord record = make_record({0x06, 0x01}, 3);
        ASSERT_EQ(facade.IPMIRequest(&record), 0u);
    }
    // Without the kobdebuglog marker file, neither log is created.
    EXPECT_FALSE(file_exists("kvtipmi.log"));
    EXPECT_FALSE(file_exists("kvtipmi_internal.log"));
}

TEST_F(IpmiFacade, WithTheMarkerTheInternalLogHoldsTheExchange) {
    write_file("kobdebuglog", "");
    bmc_.script({0x06, 0x01}, {Reply::code(0x00)});
    {
        KVTIPMIInterfaceImpl facade;
        ASSERT_EQ(facade.Initialize(nullptr), 0u);
        IPMIRequestRecord record = make_record({0x06, 0x01}, 3);
        ASSERT_EQ(facade.IPMIRequest(&record), 0u);
    }
    const std::string internal = read_file("kvtipmi_internal.log");
    // When the request is not secret, the internal log shows its request and response bytes in
    // hex.
    EXPECT_NE(internal.find("\nIPMI Request :  0x06 0x01      IPMI Response :   0x07 0x01 0x00\n"),
              std::string::npos)
        << internal;
    EXPECT_NE(internal.find("Started Logging for KVTIPMI Library"), std::string::npos);
    EXPECT_NE(internal.find("Command lsmod  | grep ipmi_si > /dev/null 2>&1 , Exit code : 0"),
              std::string::npos);
    // Its level echoes only TRACE lines, and the library writes none.
    EXPECT_EQ(read_file("kvtipmi.log"), "");
}

TEST_F(IpmiFacade, SecretAnswerNeverReachesTheLog) {
    write_file("kobdebuglog", "");
    const std::string token = "Q7zT-secret-bearer";
    // Puts a token in the simulated BMC for the request below to read back.
    bmc_.update([&](SimBmc::State& s) {
        s.usb.token = token;
        s.usb.token_issued = true;
    });
    IPMIRequestRecord record = make_record({0x30, 0xD6, 0x01, 0x06, 0x20, 0x00, 0x02, 0x00}, 40);
    {
        KVTIPMIInterfaceImpl facade;
        ASSERT_EQ(facade.Initialize(nullptr), 0u);
        // The second argument marks the request secret, so its answer is redacted in the log.
        ASSERT_EQ(facade.IPMIRequest(&record, true), 0u);
    }
    // The caller still gets the full token, from byte 8 on.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.response + 8), token.size()), token);
    const std::string internal = read_file("kvtipmi_internal.log");
    EXPECT_NE(internal.find("IPMI Response :   <" + std::to_string(record.responseLength) +
                            " bytes redacted>"),
              std::string::npos)
        << internal;
    // Every dump of the answer is redacted, and the token appears nowhere.
    EXPECT_EQ(internal.find("IPMI Response :   0x"), std::string::npos);
    EXPECT_EQ(internal.find(token), std::string::npos);
    std::string token_hex;
    char item[8];
    for (char ch : token) {
        std::snprintf(item, sizeof item, " 0x%02x", static_cast<unsigned char>(ch));
        token_hex += item;
    }
    // Each byte prints as five characters, " 0x%02x", so the first 20 characters cover the token's
    // first four bytes.
    EXPECT_EQ(internal.find(token_hex.substr(0, 20)), std::string::npos);
}

}  // namespace
}  // namespace ipmi_test
