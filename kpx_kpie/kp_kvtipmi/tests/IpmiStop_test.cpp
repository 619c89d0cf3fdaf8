// A run asked to stop: the library's open passes, receive attempts, resends and module loads
// give up at once, a module it loaded is still removed, and a request sent after the stop (one
// that undoes) still gets its answer.
#include <csignal>

#include "DriverManager.h"
#include "IPMIProcessor.h"
#include "ipmi_fixture.h"
#include "scoped_stop.h"
#include "stderr_capture.h"

namespace ipmi_test {
namespace {

using Reply = SimBmc::Reply;
using kp::test::ScopedStop;

const std::vector<std::string> kNodes = {"/dev/ipmi0", "/dev/ipmi/0", "/dev/ipmidev/0"};

class IpmiStop : public IpmiTest {
protected:
    // The signal comes during the first pause of the library.
    void stop_at_first_pause() {
        fake_.on_sleep([](milliseconds) { ScopedStop::request(SIGTERM); });
    }

    ScopedStop stop_;
};

TEST_F(IpmiStop, OpenPassesEndAtTheStop) {
    for (const auto& node : kNodes) bmc_.fail_open(node);
    for (bool before : {false, true}) {
        SCOPED_TRACE(before ? "stopped before the load" : "stopped during the first pause");
        KVTIPMISessionHandler::DestroyInstance();
        kp::clear_stop_for_tests();
        if (before) {
            ScopedStop::request(SIGHUP);
        } else {
            stop_at_first_pause();
        }
        const size_t pauses_before = fake_.sleeps().size();
        const size_t opens_before = bmc_.opens().size();
        KVTIPMIInterfaceImpl facade;
        kp::test::StderrCapture err(dir_ / "stderr.txt");
        EXPECT_EQ(facade.Initialize(nullptr), IPMI_STATUS_INVALID_PARAMETER);
        // One pass of the three nodes; the pause that came before the stop was the only one.
        const std::vector<std::string> opens = bmc_.opens();
        EXPECT_EQ(std::vector<std::string>(
                      opens.begin() + static_cast<std::ptrdiff_t>(opens_before), opens.end()),
                  kNodes);
        EXPECT_EQ(fake_.sleeps().size() - pauses_before, before ? 0u : 1u);
    }
}

TEST_F(IpmiStop, NoResendAndNoFurtherWaitAfterTheStop) {
    struct Case {
        const char* name;
        std::vector<Reply> replies;
        uint8_t code;  // the answer's completion code as it stands
        size_t sends;
        size_t waits;
    };
    const Case cases[] = {
        {"retryable code", {Reply::code(0xC3), Reply::code(0xC3), Reply::model()}, 0xC3, 1, 1},
        {"no answer", {Reply::none()}, 0x00, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KVTIPMISessionHandler::DestroyInstance();
        kp::clear_stop_for_tests();
        fake_.on_sleep({});
        bmc_.script({0x30, 0xBD}, c.replies);
        KVTIPMIInterfaceImpl facade;
        ASSERT_EQ(facade.Initialize(nullptr), 0u);
        stop_at_first_pause();
        const size_t sent_before = bmc_.sent().size();
        const size_t waits_before = bmc_.waits().size();
        IPMIRequestRecord record = make_record({0x30, 0xBD});
        (void)facade.IPMIRequest(&record);
        EXPECT_EQ(record.response[2], c.code);
        EXPECT_EQ(bmc_.sent().size() - sent_before, c.sends);
        EXPECT_EQ(bmc_.waits().size() - waits_before, c.waits);
    }
}

TEST_F(IpmiStop, ARequestSentAfterTheStopIsAnswered) {
    KVTIPMIInterfaceImpl facade;
    ASSERT_EQ(facade.Initialize(nullptr), 0u);
    ScopedStop::request(SIGTERM);
    IPMIRequestRecord record = make_record({0x30, 0xBD});
    EXPECT_EQ(facade.IPMIRequest(&record), 0u);
    EXPECT_EQ(record.response[8], 0x50);
    EXPECT_EQ(bmc_.sent().size(), 1u);
}

// The signal comes while the first module loads: no other module is loaded, the one tried is
// removed again without its pause.
TEST_F(IpmiStop, ModulesAreNotLoadedAfterTheStopAndTheTriedOneIsRemoved) {
    std::map<std::string, int> answers;
    for (const char* m : {"ipmi_msghandler", "ipmi_devintf", "ipmi_si"}) answers[lsmod(m)] = 256;
    auto strict = strict_shell(answers);
    fake_.on_shell([&](const std::string& line) {
        if (line.starts_with("modprobe ")) ScopedStop::request(SIGINT);
        if (line.starts_with("modprobe ") || line.starts_with("rmmod ")) return 256;
        return strict(line);
    });
    {
        DriverManager manager;
        EXPECT_EQ(manager.IsIPMIDriverAvailable(), 1);
    }
    EXPECT_EQ(
        fake_.shell_lines(),
        (std::vector<std::string>{lsmod("ipmi_msghandler"), lsmod("ipmi_devintf"), lsmod("ipmi_si"),
                                  modprobe("ipmi_msghandler"), rmmod("ipmi_msghandler")}));
    EXPECT_TRUE(fake_.sleeps().empty());
}

}  // namespace
}  // namespace ipmi_test
