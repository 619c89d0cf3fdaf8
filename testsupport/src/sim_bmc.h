// A simulated BMC behind the IPMI device seam, for unit tests (through FakePlatform::bmc()) and
// for a test build of the executable (through bindings()). It answers like the kernel driver:
// one answer queue per open descriptor, recv type 1, the request's message id, the network
// function plus one, the same command, completion code first. Thread-safe; records every call.
//
// Answers come from one State (the BMC's model, see sim_bmc.cpp for the requests it serves) unless
// a script for the request says otherwise. Unknown requests get completion code 0xC1.
#pragma once

#include <array>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform.h"

namespace kp::test {

// The bearer token the simulated BMC hands out and the simulated Redfish service accepts.
inline constexpr char kSimBearerToken[] = "test-token";

class SimBmc {
public:
    using Bytes = std::vector<uint8_t>;

    enum class Kind { Trovik, Ymb };

    struct SecureUpdate {
        uint16_t handle = 0x0A01;
        // Status polls answered 02 (busy) before the 00; while above 0 the begin or end answer
        // says busy in its byte 4 too.
        int begin_busy_polls = 0;
        int end_busy_polls = 0;
        // Filled by the requests.
        bool session_open = false;
        bool disk_exposed = false;
        int requester = 0;
        bool esxi_requester = false;
        int begins = 0;
        int ends = 0;
        int closes = 0;
    };

    struct UsbLink {
        bool nic_on = false;
        // Pre-17G: the BMC's address on the link as text; 17G: 16 address and 4 subnet bytes.
        std::string address_text = "169.254.0.1";
        std::array<uint8_t, 16> address{};
        std::array<uint8_t, 4> subnet{};
        uint16_t https_port = 443;
        // Handed out in pieces after a token request; without support every token request
        // gets 0xC1.
        std::string token = kSimBearerToken;
        bool token_supported = true;
        // Filled by the requests: the requester's four letters, and whether a token was asked.
        std::string token_requester;
        bool token_issued = false;
        int pt_mode_sets = 0;
    };

    struct State {
        uint8_t pm_status = 0;
        std::string product_name;
        std::string default_product_name;
        uint8_t system_id_revision = 0x11;
        uint16_t system_id = 0;
        bool locked = false;
        uint8_t generation = 0x50;
        Kind kind = Kind::Trovik;
        int cold_resets = 0;
        SecureUpdate secure_update;
        UsbLink usb;
    };

    // One scripted outcome of a request.
    struct Reply {
        enum class Type { Model, Answer, NoReply, SendFails, Oversized };
        Type type = Type::Model;
        Bytes answer;           // Answer: completion code first
        int error = 0;          // SendFails: errno of the send
        bool foreign_first = false;
        bool late = false;

        // What the BMC's state gives.
        static Reply model() { return {}; }
        // These bytes, completion code first.
        static Reply bytes(Bytes answer) { return {Type::Answer, std::move(answer), 0, false}; }
        static Reply code(uint8_t completion_code) { return bytes({completion_code}); }
        // Accepted and never answered.
        static Reply none() { return {Type::NoReply, {}, 0, false}; }
        // The send ioctl fails with this errno.
        static Reply send_fails(int error = EIO) { return {Type::SendFails, {}, error, false}; }
        // A 254-byte answer: one more than the receive buffer holds.
        static Reply oversized() { return {Type::Oversized, {}, 0, false}; }
        // A stray answer under another message id (40 bytes, completion code 0) arrives before
        // this one.
        Reply then_after_foreign() const {
            Reply r = *this;
            r.foreign_first = true;
            return r;
        }
        // This answer arrives only when the next request on the descriptor is sent, ahead of
        // that request's own: too late for a request that gave up on it.
        Reply answered_late() const {
            Reply r = *this;
            r.late = true;
            return r;
        }
    };

    // Outcome of one wait for readability.
    enum class Wait { Normal, Interrupted, HangUp };

    // One request as the device took it.
    struct Sent {
        int fd = -1;
        long msgid = 0;
        int addr_type = 0;
        int channel = 0;
        int lun = 0;
        // Network function, command and data, as the caller's record holds them.
        Bytes bytes;
    };

    struct Event {
        enum class Call { Open, Send, Wait, Receive, Close };
        Call call = Call::Open;
        int fd = -1;
        std::string node;   // Open
        timespec limit{};   // Wait
        int result = 0;
        int error = 0;
    };

    SimBmc() = default;
    SimBmc(const SimBmc&) = delete;
    SimBmc& operator=(const SimBmc&) = delete;

    // The device calls, shaped like the seam's slots.
    int open(const std::string& node);
    int send(int fd, ipmi_req* request);
    int wait_readable(int fd, const timespec& limit, short& revents);
    int receive_trunc(int fd, ipmi_recv* answer);
    int close(int fd);
    // Slots bound to this object, which must outlive them.
    IpmiDeviceBindings bindings();

    // Model.
    State state() const;
    void update(const std::function<void(State&)>& change);

    // Called, outside the BMC's lock, each time a request switches the USB NIC on or off (not
    // when it stays as it was): the host sees the link's network interface come or go.
    void on_usb_nic_switch(std::function<void(bool on)> hook);

    // Scripts for requests that begin with `prefix` (network function, command, leading data):
    // each request takes the next reply, the last one repeating. The longest matching prefix
    // wins; a script for the same prefix replaces the old one.
    void script(Bytes prefix, std::vector<Reply> replies);
    void clear_scripts();
    // Opens of `node` fail with `error` (0: open again).
    void fail_open(const std::string& node, int error = ENOENT);
    // The next waits end like this, in order; then normal again.
    void script_waits(std::vector<Wait> outcomes);

    // Records, copied under the lock.
    std::vector<Event> events() const;
    std::vector<Sent> sent() const;
    // The bytes of every request sent, in order.
    std::vector<Bytes> requests() const;
    std::vector<std::string> opens() const;
    std::vector<timespec> waits() const;
    int receives() const;
    int closes() const;
    // Descriptors open now.
    std::vector<int> open_fds() const;

private:
    struct Queued {
        long msgid = 0;
        uint8_t netfn = 0;
        uint8_t cmd = 0;
        Bytes data;
    };
    struct Script {
        std::vector<Reply> replies;
        size_t next = 0;
    };

    Reply take_reply(const Bytes& request);
    int record(Event event);

    mutable std::mutex mutex_;
    State state_;
    std::shared_ptr<std::function<void(bool)>> nic_hook_;
    std::map<Bytes, Script> scripts_;
    std::map<std::string, int> open_errors_;
    std::deque<Wait> wait_outcomes_;
    std::map<int, std::deque<Queued>> queues_;
    // Answers held back until the next send on their descriptor.
    std::map<int, std::deque<Queued>> late_;
    int next_fd_ = 100;
    std::vector<Event> events_;
    std::vector<Sent> sent_;
};

}  // namespace kp::test
