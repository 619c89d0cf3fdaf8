// A run asked to stop: the library's open passes, receive attempts, resends, the wait for an
// answer and module loads give up at once, a module it loaded is still removed, and a request
// sent after the stop (one that undoes) still gets its answer within the undo budget.
#include <csignal>
#include <future>
#include <thread>
#include <utility>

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

    struct Exchange {
        unsigned status = 0;
        IPMIRequestRecord record{};
        // On the fake clock, which the device's waits that time out and the pauses advance.
        milliseconds took{0};
        size_t sends = 0;
    };
    // One request for the generation (0x30 0xBD).
    Exchange request_generation(KVTIPMIInterfaceImpl& facade) {
        Exchange e;
        const size_t sent_before = bmc_.sent().size();
        const milliseconds start = kp::monotonic_now();
        e.record = make_record({0x30, 0xBD});
        e.status = facade.IPMIRequest(&e.record);
        e.took = kp::monotonic_now() - start;
        e.sends = bmc_.sent().size() - sent_before;
        return e;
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
    enum class StopAt { FirstPause, ThirdWait };
    struct Case {
        const char* name;
        std::vector<Reply> replies;
        StopAt stop_at;
        unsigned status;
        uint8_t code;  // the answer's completion code as it stands
        size_t sends;
        milliseconds took;
    };
    const Case cases[] = {
        {"retryable code", {Reply::code(0xC3), Reply::code(0xC3), Reply::model()},
         StopAt::FirstPause, 0, 0xC3, 1, milliseconds(50)},
        // The first attempt's whole wait, then the pause the signal came in.
        {"no answer", {Reply::none()}, StopAt::FirstPause, 320, 0x00, 1, milliseconds(20050)},
        // Three looks at the device of 100 ms, not the 20 s of the attempt.
        {"no answer, signal while it is awaited", {Reply::none()}, StopAt::ThirdWait, 320, 0x00,
         1, milliseconds(300)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KVTIPMISessionHandler::DestroyInstance();
        kp::clear_stop_for_tests();
        fake_.on_sleep({});
        fake_.on_ipmi_wait({});
        bmc_.script({0x30, 0xBD}, c.replies);
        KVTIPMIInterfaceImpl facade;
        ASSERT_EQ(facade.Initialize(nullptr), 0u);
        size_t waits_at_stop = 0;
        auto stop = [&] {
            waits_at_stop = bmc_.waits().size();
            ScopedStop::request(SIGTERM);
        };
        if (c.stop_at == StopAt::FirstPause) {
            fake_.on_sleep([&](milliseconds) { stop(); });
        } else {
            fake_.on_ipmi_wait([&, looks = 0](const timespec&, int) mutable {
                if (++looks == 3) stop();
            });
        }
        const Exchange e = request_generation(facade);
        EXPECT_EQ(e.status, c.status);
        EXPECT_EQ(e.took, c.took);
        EXPECT_EQ(e.record.response[2], c.code);
        EXPECT_EQ(e.sends, c.sends);
        EXPECT_EQ(bmc_.waits().size(), waits_at_stop);
    }
}

// The device's waits take real time and know nothing of the stop, as a silent BMC's do: the
// request still ends at once when the signal comes from another thread, in the library's own
// watch of the device.
TEST_F(IpmiStop, ASilentDeviceIsLeftAtOnceInRealTime) {
    using Clock = std::chrono::steady_clock;
    bmc_.script({0x30, 0xBD}, {Reply::none()});
    // The signal's 300 ms count from the first look at the device: were this thread slow to send
    // the request, the signal would come first, and the request would be one that undoes,
    // awaited within the undo's budget.
    std::promise<void> looked;
    std::future<void> first_look = looked.get_future();
    fake_.on_ipmi_wait([&looked, first = true](const timespec& limit, int result) mutable {
        if (std::exchange(first, false)) looked.set_value();
        if (result == 0)
            std::this_thread::sleep_for(std::chrono::seconds(limit.tv_sec) +
                                        std::chrono::nanoseconds(limit.tv_nsec));
    });
    KVTIPMIInterfaceImpl facade;
    ASSERT_EQ(facade.Initialize(nullptr), 0u);
    IPMIRequestRecord record = make_record({0x30, 0xBD});
    const Clock::time_point start = Clock::now();
    std::thread signal([&first_look] {
        // Bounded, so that a request that never looks fails the test instead of hanging it.
        (void)first_look.wait_for(std::chrono::seconds(30));
        std::this_thread::sleep_for(milliseconds(300));
        ScopedStop::request(SIGTERM);
    });
    EXPECT_EQ(facade.IPMIRequest(&record), 320u);
    const auto took = Clock::now() - start;
    signal.join();
    fake_.on_ipmi_wait({});
    EXPECT_GE(took, milliseconds(300));
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_EQ(bmc_.sent().size(), 1u);
}

// A signal that comes while the request goes out, before its answer is looked for: the request
// counts as one sent before the stop. It is not waited for a moment, and what the undo's requests
// and pauses may take after the stop is still whole. The simulated BMC's USB-link switch serves
// only as a moment inside the send.
TEST_F(IpmiStop, ASignalDuringTheSendLeavesTheRequestAtOnce) {
    const Bytes pass_through_on = {0x30, 0xCF, 0x00, 0x00, 0x04, 0, 0, 0, 0x2A, 0, 0, 0x15};
    bmc_.script({0x30, 0xCF}, {Reply::model().answered_late()});
    bmc_.on_usb_nic_switch([](bool) { ScopedStop::request(SIGTERM); });
    KVTIPMIInterfaceImpl facade;
    ASSERT_EQ(facade.Initialize(nullptr), 0u);
    IPMIRequestRecord record = make_record(pass_through_on);
    const milliseconds start = kp::monotonic_now();
    EXPECT_EQ(facade.IPMIRequest(&record), 320u);
    bmc_.on_usb_nic_switch({});
    ASSERT_TRUE(kp::stop_requested());
    EXPECT_EQ(bmc_.requests(), std::vector<Bytes>{pass_through_on});
    EXPECT_TRUE(bmc_.waits().empty());
    EXPECT_EQ(kp::monotonic_now() - start, milliseconds(0));
    EXPECT_EQ(kp::take_undo_pause(kp::kUndoPauseBudget), kp::kUndoPauseBudget);
}

// The request the signal came during is answered late, when the undo's request has gone out:
// that answer (whole, or too long for the room) is read and dropped for its message id, and the
// undo's request gets its own.
TEST_F(IpmiStop, ALateAnswerToTheAbandonedRequestIsNotTheNextOnes) {
    for (const Reply& late : {Reply::model(), Reply::oversized()}) {
        SCOPED_TRACE(late.type == Reply::Type::Model ? "whole" : "too long");
        KVTIPMISessionHandler::DestroyInstance();
        kp::clear_stop_for_tests();
        const int receives_before = bmc_.receives();
        bmc_.script({0x30, 0xBD}, {late.answered_late()});
        bmc_.script({0x06, 0x01}, {Reply::bytes({0x00, 0x20, 0x81})});
        fake_.on_ipmi_wait([looks = 0](const timespec&, int) mutable {
            if (++looks == 2) ScopedStop::request(SIGTERM);
        });
        KVTIPMIInterfaceImpl facade;
        ASSERT_EQ(facade.Initialize(nullptr), 0u);
        IPMIRequestRecord abandoned = make_record({0x30, 0xBD});
        EXPECT_EQ(facade.IPMIRequest(&abandoned), 320u);
        EXPECT_EQ(head(abandoned, 3), (Bytes{0x00, 0x00, 0x00}));

        IPMIRequestRecord undo = make_record({0x06, 0x01});
        EXPECT_EQ(facade.IPMIRequest(&undo), 0u);
        EXPECT_EQ(head(undo, 6), (Bytes{0x07, 0x01, 0x00, 0x20, 0x81, 0x00}));
        EXPECT_EQ(undo.responseLength, 5u);
        EXPECT_EQ(bmc_.receives() - receives_before, 2);
    }
}

// A request sent after the stop is one that undoes: it is answered, and a silent BMC keeps it
// only for what the undo's pauses left of their budget.
TEST_F(IpmiStop, ARequestSentAfterTheStopWaitsWithinTheUndoBudget) {
    struct Case {
        const char* name;
        Reply reply;
        milliseconds paused_before;  // by the undo, after the stop
        unsigned status;
        uint8_t generation;  // response byte 8
        milliseconds took;
    };
    const Case cases[] = {
        {"answered", Reply::model(), milliseconds(0), 0, 0x50, milliseconds(0)},
        {"silent", Reply::none(), milliseconds(0), 320, 0x00, milliseconds(8000)},
        {"silent after 5 s of pauses", Reply::none(), milliseconds(5000), 320, 0x00,
         milliseconds(3000)},
        {"silent after the whole budget", Reply::none(), milliseconds(8000), 320, 0x00,
         milliseconds(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KVTIPMISessionHandler::DestroyInstance();
        kp::clear_stop_for_tests();
        bmc_.script({0x30, 0xBD}, {c.reply});
        KVTIPMIInterfaceImpl facade;
        ASSERT_EQ(facade.Initialize(nullptr), 0u);
        ScopedStop::request(SIGTERM);
        (void)kp::pause_while_undoing(c.paused_before);
        const Exchange e = request_generation(facade);
        EXPECT_EQ(e.status, c.status);
        EXPECT_EQ(e.took, c.took);
        EXPECT_EQ(e.record.response[8], c.generation);
        EXPECT_EQ(e.sends, 1u);
    }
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
