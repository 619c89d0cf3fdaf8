// The simulated BMC through the real library, each answer read where its reader reads it.
#include <gtest/gtest-spi.h>
#include <poll.h>

#include <array>
#include <cerrno>
#include <string>

#include "ipmi_device.h"
#include "ipmi_fixture.h"

namespace ipmi_test {
namespace {

using State = SimBmc::State;
using Reply = SimBmc::Reply;
using Kind = SimBmc::Kind;

// Response bytes from `at` up to the first zero byte.
std::string text_at(const IPMIRequestRecord& r, size_t at) {
    // The text ends at the first zero byte, so a name shorter than the response room reads back
    // without the zero padding behind it.
    return std::string(reinterpret_cast<const char*>(r.response + at));
}

// Little-endian: with byte 0x0A at `at` and 0x0B at `at + 1` the value is 0x0B0A.
unsigned le16(const IPMIRequestRecord& r, size_t at) {
    return r.response[at] | (unsigned{r.response[at + 1]} << 8);
}

// One request served by the simulated BMC. `setup` may be empty and runs on a freshly reset state.
// `check` sees the record and the state as they stand after the request.
struct ServedCase {
    const char* name;
    std::function<void(State&)> setup;
    Bytes request;
    std::function<void(const IPMIRequestRecord&, const State&)> check;
};

// The 16 bytes the 17G NIC status case expects back at response bytes 12 to 27.
const std::array<uint8_t, 16> kAddress = {0xFE, 0x80, 0, 0, 0, 0, 0, 0,
                                          0x12, 0x34, 0, 0, 0, 0, 0, 0x01};

const ServedCase kServed[] = {
    {"cold reset", {}, {0x06, 0x02},
     [](const auto& r, const State& s) {
         EXPECT_EQ(r.response[2], 0);
         // The reset shows only in the state's counter. The answer itself carries just a zero
         // completion code.
         EXPECT_EQ(s.cold_resets, 1);
     }},
    {"lockdown", [](State& s) { s.locked = true; }, {0x30, 0xD0, 0x01, 0x29, 0x08, 0, 0, 0},
     [](const auto& r, const State&) {
         // The lock state is read at byte 10.
         EXPECT_EQ(r.response[10], 1);
         EXPECT_EQ(r.responseLength, 32u);
     }},
    {"identity status", [](State& s) { s.pm_status = 3; }, {0x30, 0xA9, 0x12, 0, 0, 0},
     [](const auto& r, const State&) {
         EXPECT_EQ(r.response[5], 3);
         EXPECT_EQ(r.responseLength, 32u);
     }},
    {"product name", [](State& s) { s.product_name = "Acme R750"; }, {0x30, 0xA9, 0x14, 0, 0, 0},
     [](const auto& r, const State&) { EXPECT_EQ(text_at(r, 5), "Acme R750"); }},
    {"default product name", [](State& s) { s.default_product_name = "Base 2U"; },
     {0x30, 0xA9, 0x13, 0, 0, 0},
     [](const auto& r, const State&) { EXPECT_EQ(text_at(r, 5), "Base 2U"); }},
    {"system id",
     [](State& s) {
         // The revision comes back alone at byte 3. The id comes back little-endian at bytes 4 and
         // 5, as 0x1B then 0x0A.
         s.system_id = 0x0A1B;
         s.system_id_revision = 0x11;
     },
     {0x06, 0x59, 0x00, 0xC9, 0x00, 0x00},
     [](const auto& r, const State&) {
         EXPECT_EQ(r.response[3], 0x11);
         EXPECT_EQ(le16(r, 4), 0x0A1Bu);
     }},
    {"generation", [](State& s) { s.generation = 0x61; }, {0x30, 0xBD},
     [](const auto& r, const State&) { EXPECT_EQ(r.response[8], 0x61); }},
    {"default generation", {}, {0x30, 0xBD},
     [](const auto& r, const State&) { EXPECT_EQ(r.response[8], 0x50); }},
    {"Trovik", {}, {0x30, 0xA2, 0x10, 0, 0, 0, 0, 0},
     [](const auto& r, const State&) { EXPECT_EQ(r.response[2], 0x00); }},
    {"YMB", [](State& s) { s.kind = Kind::Ymb; }, {0x30, 0xA2, 0x10, 0, 0, 0, 0, 0},
     [](const auto& r, const State&) { EXPECT_EQ(r.response[2], 0xC1); }},
    {"NIC status", [](State& s) { s.usb.nic_on = true; }, {0x30, 0xCF, 0x01, 0x00, 0x04, 0, 0, 0, 0},
     [](const auto& r, const State&) { EXPECT_EQ(r.response[10], 1); }},
    {"NIC status 17G",
     [](State& s) {
         // In the 17G form the address fills response bytes 12 to 27 and the subnet fills bytes 34
         // to 37.
         s.usb.nic_on = true;
         s.usb.address = kAddress;
         s.usb.subnet = {255, 255, 0, 0};
     },
     {0x30, 0xCF, 0x01, 0x02, 0x1E, 0, 0, 0, 0x01},
     [](const auto& r, const State&) {
         EXPECT_EQ(r.response[10], 1);
         EXPECT_EQ(Bytes(r.response + 12, r.response + 28), Bytes(kAddress.begin(), kAddress.end()));
         EXPECT_EQ(Bytes(r.response + 34, r.response + 38), (Bytes{255, 255, 0, 0}));
     }},
    {"pass-through on", {}, {0x30, 0xCF, 0x00, 0x00, 0x04, 0, 0, 0, 0x2A, 0, 0, 0x15},
     [](const auto& r, const State& s) {
         EXPECT_EQ(r.response[2], 0);
         EXPECT_TRUE(s.usb.nic_on);
     }},
    {"pass-through 17G off", [](State& s) { s.usb.nic_on = true; },
     {0x30, 0xCF, 0x00, 0x02, 0x18, 0, 0, 0, 0x18, 0x00, 0x01, 0x00},
     [](const auto& r, const State& s) {
         EXPECT_EQ(r.response[2], 0);
         EXPECT_FALSE(s.usb.nic_on);
     }},
    {"VLAN id", {}, {0x30, 0xCF, 0x00, 0x00, 0x02, 0x00, 0x28, 0x00, 0x00, 0x00},
     [](const auto& r, const State&) { EXPECT_EQ(r.response[2], 0); }},
    {"HTTPS port", [](State& s) { s.usb.https_port = 8443; },
     {0x2E, 0x02, 0x11, 0x22, 0x33, 0x00, 0x0C, 0x00, 0x00, 0x00, 0xFF},
     [](const auto& r, const State&) {
         // The port is little-endian at bytes 23 and 24: 8443 is 0x20FB, so 0xFB + 256 × 0x20 =
         // 251 + 8192.
         EXPECT_EQ(r.response[23] + 256u * r.response[24], 8443u);
     }},
    {"address length", [](State& s) { s.usb.address_text = "169.254.0.17"; },
     {0x30, 0xD6, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00},
     [](const auto& r, const State&) { EXPECT_EQ(256u * r.response[7] + r.response[8], 12u); }},
    {"address", [](State& s) { s.usb.address_text = "169.254.0.17"; },
     {0x30, 0xD6, 0x01, 0x00, 0x0C, 0x00, 0x00, 0x00},
     [](const auto& r, const State&) { EXPECT_EQ(text_at(r, 10), "169.254.0.17"); }},
    {"token request", {}, {0x30, 0xD6, 0x00, 0x06, 0x08, 0, 0, 0, 0x08, 0, 'K', 'P', 'K', 'G', 0xF3, 0x01},
     [](const auto& r, const State& s) {
         // The requester is taken from request bytes 10 to 13, 'K' 'P' 'K' 'G'. Serving the
         // request also marks the token as issued.
         EXPECT_EQ(r.response[2], 0);
         EXPECT_EQ(s.usb.token_requester, "KPKG");
         EXPECT_TRUE(s.usb.token_issued);
     }},
    {"token length",
     [](State& s) {
         // A 128-character token reports a length of 130 in bytes 8 and 9.
         s.usb.token = std::string(128, 't');
         s.usb.token_issued = true;
     },
     {0x30, 0xD6, 0x01, 0x06, 0x02, 0x00, 0x00, 0x00},
     [](const auto& r, const State&) { EXPECT_EQ(le16(r, 8), 130u); }},
    {"token piece",
     [](State& s) {
         // The piece asked for starts at offset 0x42 = 66 and begins with 'b', which is the
         // token's character 64. Offsets therefore run two ahead of the token text, as the length
         // of 130 does for 128 characters.
         s.usb.token = std::string(64, 'a') + "b" + std::string(63, 'c');
         s.usb.token_issued = true;
     },
     {0x30, 0xD6, 0x01, 0x06, 0x40, 0x00, 0x42, 0x00},
     [](const auto& r, const State&) {
         EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.response + 8), 64),
                   "b" + std::string(63, 'c'));
         // 8 bytes come before the 64 bytes of the piece: 8 + 64 = 72.
         EXPECT_EQ(r.responseLength, 72u);
     }},
    {"no token support", [](State& s) { s.usb.token_supported = false; },
     {0x30, 0xD6, 0x01, 0x06, 0x02, 0x00, 0x00, 0x00},
     [](const auto& r, const State&) { EXPECT_EQ(r.response[2], 0xC1); }},
    {"unknown request", {}, {0x06, 0x01},
     [](const auto& r, const State&) {
         // An unhandled command gets only the netfn + 1, the command and completion code 0xC1. The
         // length of 3 shows that nothing follows them.
         EXPECT_EQ(head(r, 3), (Bytes{0x07, 0x01, 0xC1}));
         EXPECT_EQ(r.responseLength, 3u);
     }},
};

// The suite's fixture; the simulated BMC itself is bmc_.
using SimBmc = IpmiTest;

// One facade serves all cases. Only the BMC's state is reset between them.
TEST_F(SimBmc, ServesEveryRequestFromItsState) {
    KVTIPMIInterfaceImpl facade;
    ASSERT_EQ(facade.Initialize(nullptr), 0u);
    for (const auto& c : kServed) {
        SCOPED_TRACE(c.name);
        // The state is reset to its defaults first, so a field one case sets cannot change the
        // answer of a later case.
        bmc_.update([](State& s) { s = State{}; });
        if (c.setup) bmc_.update(c.setup);
        IPMIRequestRecord record = make_record(c.request);
        ASSERT_EQ(facade.IPMIRequest(&record), 0u);
        // The answer's netfn is the request's plus one, for example 0x30 becomes 0x31.
        EXPECT_EQ(record.response[0], c.request[0] + 1);
        EXPECT_EQ(record.response[1], c.request[1]);
        c.check(record, bmc_.state());
    }
}

// A secure-update session: begin (busy), status polls, end, close.
TEST_F(SimBmc, SecureUpdateSessionRunsFromBeginToClose) {
    // The handle 0x0B0A is what the begin answer and the ready poll must return. The two busy
    // polls are how many status polls answer 0x02 before the session is ready.
    bmc_.update([](State& s) {
        s.secure_update.handle = 0x0B0A;
        s.secure_update.begin_busy_polls = 2;
    });
    KVTIPMIInterfaceImpl facade;
    ASSERT_EQ(facade.Initialize(nullptr), 0u);
    auto send = [&](const Bytes& request) {
        IPMIRequestRecord record = make_record(request);
        EXPECT_EQ(facade.IPMIRequest(&record), 0u);
        return record;
    };
    // Request byte 5 (0x07) is what later shows in the state as the requester.
    IPMIRequestRecord begin = send({0x30, 0xA2, 0x21, 0xFA, 0x00, 0x07, 0xFF, 0xFF, 0, 0, 0, 0x01});
    EXPECT_EQ(begin.response[4], 2);
    EXPECT_EQ(le16(begin, 5), 0x0B0Au);
    // The disk is not exposed at begin. It becomes exposed only once a poll answers ready.
    EXPECT_FALSE(bmc_.state().secure_update.disk_exposed);
    // Bytes 3 and 4 are the handle 0x0B0A, little-endian. The byte 0x21 after them matches the
    // begin's subcommand.
    const Bytes poll = {0x30, 0xA2, 0x0A, 0x0A, 0x0B, 0x21, 0x00, 0x00};
    EXPECT_EQ(send(poll).response[2], 0x02);
    EXPECT_EQ(send(poll).response[2], 0x02);
    IPMIRequestRecord ready = send(poll);
    // This is the third poll. The two busy polls are used up, so it answers 0x00 and echoes the
    // handle.
    EXPECT_EQ(ready.response[2], 0x00);
    EXPECT_EQ(le16(ready, 3), 0x0B0Au);
    State s = bmc_.state();
    EXPECT_TRUE(s.secure_update.disk_exposed);
    EXPECT_EQ(s.secure_update.requester, 7);
    EXPECT_TRUE(s.secure_update.esxi_requester);

    // Handle bytes 0x0A 0x0C name no open session, and the poll is refused with 0xCC.
    EXPECT_EQ(send({0x30, 0xA2, 0x0A, 0x0A, 0x0C, 0x21, 0, 0}).response[2], 0xCC);
    IPMIRequestRecord end = send({0x30, 0xA2, 0x23, 0x0A, 0x0B, 0, 0, 0, 0});
    EXPECT_EQ(end.response[2], 0x00);
    EXPECT_EQ(end.response[4], 0x00);
    // The poll names the end subcommand 0x23 here, not the begin's 0x21.
    EXPECT_EQ(send({0x30, 0xA2, 0x0A, 0x0A, 0x0B, 0x23, 0, 0}).response[2], 0x00);
    EXPECT_EQ(send({0x30, 0xA2, 0x01, 0x0A, 0x0B, 0, 0}).response[2], 0x00);
    // After close, the session is shut and the disk hidden. Each of begin, end and close ran
    // exactly once.
    s = bmc_.state();
    EXPECT_FALSE(s.secure_update.session_open);
    EXPECT_FALSE(s.secure_update.disk_exposed);
    EXPECT_EQ(s.secure_update.begins, 1);
    EXPECT_EQ(s.secure_update.ends, 1);
    EXPECT_EQ(s.secure_update.closes, 1);
}

// Scripts: the longest prefix wins, the last reply repeats, a new script replaces the old.
TEST_F(SimBmc, ScriptsMatchByLongestPrefixAndRepeatTheirLastReply) {
    // Both scripts match the request 0x30 0xBD. The two-byte prefix wins over the one-byte prefix.
    bmc_.script({0x30}, {Reply::code(0xC9)});
    bmc_.script({0x30, 0xBD}, {Reply::code(0xC3), Reply::model()});
    KVTIPMIInterfaceImpl facade;
    ASSERT_EQ(facade.Initialize(nullptr), 0u);
    auto code_of = [&](const Bytes& request) {
        IPMIRequestRecord record = make_record(request);
        EXPECT_EQ(facade.IPMIRequest(&record), 0u);
        return record.response[2];
    };
    // Only the one-byte prefix 0x30 matches this request, so its 0xC9 reply is used.
    EXPECT_EQ(code_of({0x30, 0xA2, 0x10, 0, 0, 0, 0, 0}), 0xC9);
    EXPECT_EQ(code_of({0x30, 0xBD}), 0x00);  // C3 resent, then the model
    // Once its script is used up, the last reply (the model) repeats.
    EXPECT_EQ(code_of({0x30, 0xBD}), 0x00);
    // Scripting the same prefix again drops the earlier replies.
    bmc_.script({0x30, 0xBD}, {Reply::code(0xC1)});
    EXPECT_EQ(code_of({0x30, 0xBD}), 0xC1);
    // With no scripts left, the BMC answers from its own state again, here with code 0x00.
    bmc_.clear_scripts();
    EXPECT_EQ(code_of({0x30, 0xA2, 0x10, 0, 0, 0, 0, 0}), 0x00);
}

// Straight at the device calls: the driver's answers to what the library never sends.
TEST_F(SimBmc, AnswersLikeTheKernelDriver) {
    // The device is opened through the BMC directly, bypassing the library. The calls below check
    // the driver-like answers the library never provokes.
    const int fd = bmc_.open("/dev/ipmi0");
    ASSERT_GE(fd, 0);
    uint8_t answer[4] = {};
    unsigned char addr[8] = {};
    ipmi_recv recv{};
    recv.addr = addr;
    recv.addr_len = sizeof addr;
    recv.msg.data = answer;
    recv.msg.data_len = sizeof answer;
    errno = 0;
    // Nothing has been sent yet, so the receive finds an empty queue and fails with EAGAIN.
    EXPECT_EQ(bmc_.receive_trunc(fd, &recv), -1);
    EXPECT_EQ(errno, EAGAIN);

    // The request goes to the system interface on the BMC channel. That channel is what makes the
    // send accepted here and refused below.
    ipmi_system_interface_addr to{IPMI_SYSTEM_INTERFACE_ADDR_TYPE, IPMI_BMC_CHANNEL, 0};
    uint8_t data[4] = {0x12, 0x00, 0x00, 0x00};
    ipmi_req req{};
    req.addr = reinterpret_cast<unsigned char*>(&to);
    req.addr_len = sizeof to;
    req.msgid = 41;
    req.msg.netfn = 0x30;
    req.msg.cmd = 0xA9;
    req.msg.data = data;
    req.msg.data_len = 4;
    ASSERT_EQ(bmc_.send(fd, &req), 0);
    short revents = 0;
    // The one-second limit passes as {seconds, nanoseconds}. A queued answer makes the wait report
    // one ready descriptor with POLLIN.
    EXPECT_EQ(bmc_.wait_readable(fd, {1, 0}, revents), 1);
    EXPECT_EQ(revents, POLLIN);
    // Thirty answer bytes into a buffer of four: what fits, every field, and EMSGSIZE.
    errno = 0;
    // The answer is too long for the 4-byte buffer. The call fails with EMSGSIZE, yet it still
    // fills in the type, message id, netfn + 1, command, copied length and address length.
    EXPECT_EQ(bmc_.receive_trunc(fd, &recv), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_EQ(recv.recv_type, IPMI_RESPONSE_RECV_TYPE);
    EXPECT_EQ(recv.msgid, 41);
    EXPECT_EQ(recv.msg.netfn, 0x31);
    EXPECT_EQ(recv.msg.cmd, 0xA9);
    EXPECT_EQ(recv.msg.data_len, 4);
    EXPECT_EQ(recv.addr_len, 8u);
    // The truncated answer is gone.
    EXPECT_EQ(bmc_.wait_readable(fd, {1, 0}, revents), 0);

    // The address is changed in place, so the same request is sent again with channel 0, which the
    // send refuses with EINVAL.
    to.channel = 0;
    errno = 0;
    EXPECT_EQ(bmc_.send(fd, &req), -1);
    EXPECT_EQ(errno, EINVAL);
    // The first close succeeds. A second close of the same descriptor fails with EBADF, and
    // waiting on it then reports POLLNVAL instead of failing.
    EXPECT_EQ(bmc_.close(fd), 0);
    errno = 0;
    EXPECT_EQ(bmc_.close(fd), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(bmc_.wait_readable(fd, {1, 0}, revents), 1);
    EXPECT_EQ(revents, POLLNVAL);
}

// No fake platform is installed here, so each device call returns -1 and records a nonfatal
// failure whose message names the call.
TEST(SimBmcGuard, DeviceCallsWithoutAFakeFailTheTestNamingTheCall) {
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(kp::ipmi_open("/dev/ipmi0"), -1),
                            "IPMI device open of /dev/ipmi0");
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(kp::ipmi_send(3, nullptr), -1), "IPMI device send");
    short revents = 0;
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(kp::ipmi_wait_readable(3, {0, 0}, revents), -1),
                            "IPMI device wait");
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(kp::ipmi_receive_trunc(3, nullptr), -1),
                            "IPMI device receive");
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(kp::ipmi_close(3), -1), "IPMI device close");
}

// A fake platform that has not created its BMC fails the same way. Calling fake.bmc() creates the
// BMC, and the same open then succeeds.
TEST(SimBmcGuard, AFakeWithoutItsBmcFailsTheTestNamingTheCall) {
    kp::test::FakePlatform fake("/tmp/root");
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(kp::ipmi_open("/dev/ipmi/0"), -1),
                            "IPMI device open of /dev/ipmi/0");
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(kp::ipmi_close(7), -1), "IPMI device close");
    fake.bmc();
    EXPECT_GE(kp::ipmi_open("/dev/ipmi/0"), 0);
}

TEST(SimBmcGuard, WithoutBindingsThereIsNoDevice) {
    // An empty set of bindings leaves no device at all: the open fails quietly with ENODEV rather
    // than failing the test.
    kp::install_platform({});
    errno = 0;
    EXPECT_EQ(kp::ipmi_open("/dev/ipmi0"), -1);
    EXPECT_EQ(errno, ENODEV);
}

}  // namespace
}  // namespace ipmi_test
