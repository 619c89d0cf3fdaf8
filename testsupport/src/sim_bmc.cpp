/*
 * Simulates a BMC behind the IPMI device calls that bindings() hands to the code under test. Each
 * open descriptor owns a queue of answers. send validates the request, logs it, and then picks a
 * reply: the script for the longest matching prefix, or else the model. The model routes to a
 * handler, again by longest matching prefix, and that handler reads and changes the shared State.
 * A reply can also be held back until the next send on the same descriptor, be preceded by a stray
 * answer under another message id, be oversized, be missing, or make the send fail. One mutex
 * guards everything, and every device call is appended to the event log that the query methods
 * read.
 */
#include "sim_bmc.h"

#include <poll.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "ipmi_device.h"

namespace kp::test {
namespace {

using Bytes = SimBmc::Bytes;
using State = SimBmc::State;

// The kernel refuses longer request data.
constexpr unsigned kMaxMessageLength = IPMI_MAX_MSG_LENGTH;
// A stray answer's message id differs from the request's by this much.
constexpr long kForeignOffset = 1000000;
constexpr size_t kStrayLength = 40;
// Length of an answer one byte longer than a 253-byte receive buffer.
constexpr size_t kOversizedLength = 254;

// Answer bytes (completion code 0 first) of `size` bytes; `at` places values by response byte
// number (response byte n is answer byte n - 2).
Bytes answer(size_t size, std::initializer_list<std::pair<size_t, uint8_t>> at = {}) {
    Bytes a(size, 0);
    // at() throws for a response byte outside 2 to size+1, so a misplaced value fails loudly. For
    // example, answer(30, {{10, 1}}) sets answer byte 8.
    for (const auto& [response_byte, value] : at) a.at(response_byte - 2) = value;
    return a;
}

uint8_t low(unsigned v) { return static_cast<uint8_t>(v & 0xFFU); }
uint8_t high(unsigned v) { return static_cast<uint8_t>((v >> 8) & 0xFFU); }

// Byte `i` of the request (0 the network function), 0 past its end.
uint8_t req(const Bytes& r, size_t i) { return i < r.size() ? r[i] : 0; }
// The value is read low byte first; for example, request bytes 0x34, 0x12 give 0x1234.
unsigned req16(const Bytes& r, size_t i) { return req(r, i) | (unsigned{req(r, i + 1)} << 8); }

// The text from response byte 5 on, NUL-ended.
Bytes name_answer(const std::string& name) {
    // answer(3) covers response bytes 2 to 4, so the name starts at response byte 5.
    Bytes a = answer(3);
    a.insert(a.end(), name.begin(), name.end());
    a.push_back(0);
    return a;
}

// Bytes [offset, offset + count) of `payload` appended to `a`.
void append_piece(Bytes& a, const std::string& payload, unsigned offset, unsigned count) {
    // An offset at or past the end appends nothing, and a count running past the end is cut short.
    // For example, a payload of 10 bytes with offset 8 and count 5 appends 2 bytes.
    if (offset >= payload.size()) return;
    const size_t n = std::min<size_t>(count, payload.size() - offset);
    a.insert(a.end(), payload.begin() + offset, payload.begin() + static_cast<long>(offset + n));
}

// Request bytes 3 and 4 carry the session handle. The status, end and close handlers answer
// kInvalidField when it does not match.
bool handle_matches(const Bytes& r, const State& s) { return req16(r, 3) == s.secure_update.handle; }

constexpr uint8_t kInvalidField = 0xCC;
constexpr uint8_t kNotSupported = 0xC1;
constexpr uint8_t kBusy = 0x02;

// ---- identity module, lockdown, generation, reset -------------------------------------------

Bytes cold_reset(const Bytes&, State& s) {
    ++s.cold_resets;
    return answer(1);
}

Bytes lockdown(const Bytes&, State& s) { return answer(30, {{10, s.locked ? 1 : 0}}); }

// Thirty answer bytes: the secure-update reader takes only a 32-byte response.
Bytes pm_status(const Bytes&, State& s) { return answer(30, {{5, s.pm_status}}); }

Bytes product_name(const Bytes&, State& s) { return name_answer(s.product_name); }

Bytes default_product_name(const Bytes&, State& s) { return name_answer(s.default_product_name); }

Bytes system_id(const Bytes&, State& s) {
    return answer(4, {{3, s.system_id_revision}, {4, low(s.system_id)}, {5, high(s.system_id)}});
}

Bytes generation(const Bytes&, State& s) { return answer(7, {{8, s.generation}}); }

Bytes bmc_kind(const Bytes&, State& s) {
    // Kind Ymb answers with only the completion code kNotSupported, and every other kind succeeds
    // with no data.
    return s.kind == SimBmc::Kind::Ymb ? Bytes{kNotSupported} : answer(1);
}

// ---- secure update ----------------------------------------------------------------------------

Bytes secure_update_begin(const Bytes& r, State& s) {
    auto& su = s.secure_update;
    // Begin always opens the session and records who asked, even when it reports busy. While begin
    // busy polls remain, the disk stays hidden until status polls drain them.
    ++su.begins;
    su.session_open = true;
    su.requester = req(r, 5);
    su.esxi_requester = req(r, 11) == 1;
    const bool busy = su.begin_busy_polls > 0;
    su.disk_exposed = !busy;
    // Response byte 4 carries the busy code, and bytes 5 and 6 carry the handle, low byte first.
    return answer(30, {{4, busy ? kBusy : 0}, {5, low(su.handle)}, {6, high(su.handle)}});
}

Bytes secure_update_status(const Bytes& r, State& s) {
    auto& su = s.secure_update;
    if (!handle_matches(r, s)) return {kInvalidField};
    int* busy = nullptr;
    // Request byte 5 picks which countdown this poll consumes. Any value other than these two
    // answers kInvalidField.
    if (req(r, 5) == 0x21) busy = &su.begin_busy_polls;
    if (req(r, 5) == 0x23) busy = &su.end_busy_polls;
    if (busy == nullptr) return {kInvalidField};
    // Each busy poll answers only kBusy and counts down. For example, begin_busy_polls 2 gives two
    // busy answers, and the third poll succeeds.
    if (*busy > 0) {
        --*busy;
        return {kBusy};
    }
    // A successful begin poll exposes the disk only while the session is open, so a close in
    // between keeps it hidden.
    if (req(r, 5) == 0x21) su.disk_exposed = su.session_open;
    return answer(3, {{3, low(su.handle)}, {4, high(su.handle)}});
}

Bytes secure_update_end(const Bytes& r, State& s) {
    auto& su = s.secure_update;
    if (!handle_matches(r, s)) return {kInvalidField};
    ++su.ends;
    su.disk_exposed = false;
    // End reports busy while end polls remain but does not consume them; only the status poll with
    // sub-command 0x23 counts them down.
    return answer(30, {{4, su.end_busy_polls > 0 ? kBusy : 0}});
}

Bytes secure_update_close(const Bytes& r, State& s) {
    auto& su = s.secure_update;
    if (!handle_matches(r, s)) return {kInvalidField};
    ++su.closes;
    su.session_open = false;
    su.disk_exposed = false;
    return answer(1);
}

// ---- USB link ---------------------------------------------------------------------------------

Bytes nic_status(const Bytes&, State& s) { return answer(10, {{10, s.usb.nic_on ? 1 : 0}}); }

Bytes nic_status_17g(const Bytes&, State& s) {
    Bytes a = answer(36, {{10, s.usb.nic_on ? 1 : 0}});
    // These offsets are answer bytes, so the address starts at response byte 12 and the subnet at
    // response byte 34.
    std::copy(s.usb.address.begin(), s.usb.address.end(), a.begin() + 10);
    std::copy(s.usb.subnet.begin(), s.usb.subnet.end(), a.begin() + 32);
    return a;
}

Bytes set_pt_mode(const Bytes& r, State& s) {
    // Any value other than this one turns the NIC off, and every call is counted whatever it sets.
    s.usb.nic_on = req(r, 11) == 0x15;
    ++s.usb.pt_mode_sets;
    return answer(1);
}

Bytes set_pt_mode_17g(const Bytes& r, State& s) {
    s.usb.nic_on = req(r, 11) == 1;
    ++s.usb.pt_mode_sets;
    return answer(1);
}

Bytes nic_set(const Bytes&, State&) { return answer(1); }

Bytes nic_port(const Bytes&, State& s) {
    return answer(30, {{23, low(s.usb.https_port)}, {24, high(s.usb.https_port)}});
}

// Count and offset in request bytes 4-5 and 6-7; the total length (high byte first) in
// response bytes 7 and 8, the text from response byte 10.
Bytes nic_address(const Bytes& r, State& s) {
    const auto size = static_cast<unsigned>(s.usb.address_text.size());
    // The total length goes high byte first, unlike the other fields here; for example, 300 gives
    // 0x01 then 0x2C.
    Bytes a = answer(8, {{7, high(size)}, {8, low(size)}});
    // The offset comes from bytes 6 and 7 and the count from bytes 4 and 5. The piece follows the
    // 8 answer bytes, so it starts at response byte 10.
    append_piece(a, s.usb.address_text, req16(r, 6), req16(r, 4));
    return a;
}

Bytes token_request(const Bytes& r, State& s) {
    if (!s.usb.token_supported) return {kNotSupported};
    s.usb.token_requester.clear();
    // Request bytes 10 to 13 are kept as the requester, with 0 for each byte the request lacks.
    for (size_t i = 10; i < 14; ++i) s.usb.token_requester.push_back(static_cast<char>(req(r, i)));
    s.usb.token_issued = true;
    return answer(1);
}

// The payload is the token behind its own length plus 2 (low byte first); the pieces asked for
// (count in request bytes 4-5, offset in 6-7) from response byte 8.
Bytes token_read(const Bytes& r, State& s) {
    if (!s.usb.token_supported) return {kNotSupported};
    std::string payload;
    if (s.usb.token_issued) {
        // For example, a 5-byte token gives the payload 07 00 followed by the token. Before a
        // token is issued the payload is empty, so each read returns only the six answer bytes.
        const auto size = static_cast<unsigned>(s.usb.token.size() + 2);
        payload = {static_cast<char>(low(size)), static_cast<char>(high(size))};
        payload += s.usb.token;
    }
    Bytes a = answer(6);
    append_piece(a, payload, req16(r, 6), req16(r, 4));
    return a;
}

using Handler = Bytes (*)(const Bytes& request, State& state);

struct Served {
    Bytes prefix;
    Handler handler;
};

// Every request the project sends. The longest matching prefix serves.
const std::vector<Served>& served() {
    // The table is built once, on first use. Some prefixes extend others, such as the two
    // nine-byte ones beginning like nic_set's, and the longer one serves when both match.
    static const std::vector<Served> table = {
        {{0x06, 0x02}, cold_reset},
        {{0x30, 0xD0, 0x01, 0x29, 0x08, 0x00, 0x00, 0x00}, lockdown},
        {{0x30, 0xA9, 0x12, 0x00, 0x00, 0x00}, pm_status},
        {{0x30, 0xA9, 0x14, 0x00, 0x00, 0x00}, product_name},
        {{0x30, 0xA9, 0x13, 0x00, 0x00, 0x00}, default_product_name},
        {{0x06, 0x59, 0x00, 0xC9, 0x00, 0x00}, system_id},
        {{0x30, 0xBD}, generation},
        {{0x30, 0xA2, 0x10}, bmc_kind},
        {{0x30, 0xA2, 0x21, 0xFA, 0x00}, secure_update_begin},
        {{0x30, 0xA2, 0x0A}, secure_update_status},
        {{0x30, 0xA2, 0x23}, secure_update_end},
        {{0x30, 0xA2, 0x01}, secure_update_close},
        {{0x30, 0xCF, 0x01, 0x00}, nic_status},
        {{0x30, 0xCF, 0x01, 0x02}, nic_status_17g},
        {{0x30, 0xCF, 0x00}, nic_set},
        {{0x30, 0xCF, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x2A}, set_pt_mode},
        {{0x30, 0xCF, 0x00, 0x02, 0x18, 0x00, 0x00, 0x00, 0x18}, set_pt_mode_17g},
        {{0x2E, 0x02}, nic_port},
        {{0x30, 0xD6, 0x01, 0x00}, nic_address},
        {{0x30, 0xD6, 0x00, 0x06}, token_request},
        {{0x30, 0xD6, 0x01, 0x06}, token_read},
    };
    return table;
}

bool starts_with(const Bytes& bytes, const Bytes& prefix) {
    return prefix.size() <= bytes.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

Bytes model_answer(const Bytes& request, State& state) {
    const Served* best = nullptr;
    for (const auto& s : served()) {
        // A later prefix must be strictly longer to take over, so among prefixes of equal length
        // the earlier table entry wins.
        if (starts_with(request, s.prefix) && (best == nullptr || s.prefix.size() > best->prefix.size()))
            best = &s;
    }
    // A request with no matching prefix gets only kNotSupported.
    return best != nullptr ? best->handler(request, state) : Bytes{kNotSupported};
}

Bytes oversized_answer() {
    Bytes a(kOversizedLength);
    // The bytes after the completion code count up from 1, so whatever part lands in a short
    // buffer can be recognised by position.
    for (size_t i = 1; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i);
    a[0] = 0;
    return a;
}

// A stray answer under another message id: completion code 0 and a long tail of non-zero bytes,
// so that anything of it left behind a shorter, accepted answer shows.
Bytes stray_answer() {
    Bytes a(kStrayLength, 0xA5);
    a[0] = 0;
    return a;
}

ipmi_system_interface_addr bmc_address() {
    ipmi_system_interface_addr a{};
    a.addr_type = kIpmiSystemInterfaceAddrType;
    a.channel = kIpmiBmcChannel;
    a.lun = 0;
    return a;
}

// Sets errno after every lock is gone: unlocking must not be able to overwrite it.
int fail(int error) {
    errno = error;
    return -1;
}

}  // namespace

int SimBmc::record(Event event) {
    events_.push_back(event);
    return event.result;
}

int SimBmc::open(const std::string& node) {
    int error = 0;
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = open_errors_.find(node);
        error = it != open_errors_.end() ? it->second : 0;
        if (error == 0) {
            // Descriptors come from next_fd_ in increasing order and are never reused. The empty
            // queue created here is what makes the descriptor count as open for the other calls.
            fd = next_fd_++;
            queues_[fd];
        }
        // A failed open is logged with fd -1 and its error.
        record({Event::Call::Open, fd, node, {}, fd, error});
    }
    // fail runs after the lock scope has ended, so unlocking cannot overwrite errno.
    return error != 0 ? fail(error) : fd;
}

SimBmc::Reply SimBmc::take_reply(const Bytes& request) {
    Script* best = nullptr;
    size_t best_size = 0;
    for (auto& [prefix, script] : scripts_) {
        if (starts_with(request, prefix) && (best == nullptr || prefix.size() >= best_size)) {
            best = &script;
            best_size = prefix.size();
        }
    }
    // With no matching script, or an empty one, the model answers.
    if (best == nullptr || best->replies.empty()) return Reply::model();
    // Replies are used in order, and the last one repeats once they run out. For example, with two
    // replies, the third and every later send get the second.
    Reply r = best->replies[std::min(best->next, best->replies.size() - 1)];
    ++best->next;
    return r;
}

int SimBmc::send(int fd, ipmi_req* request) {
    int error = 0;
    std::shared_ptr<std::function<void(bool)>> hook;
    bool nic_on = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto queue = queues_.find(fd);
        // These checks run before the request is read, so a bad descriptor or pointer fails
        // without touching the request and without an entry in sent_.
        if (queue == queues_.end()) {
            error = EBADF;
        } else if (request == nullptr || request->addr == nullptr) {
            error = EFAULT;
        } else if (request->addr_len < sizeof(ipmi_system_interface_addr)) {
            error = EINVAL;
        } else if (request->msg.data_len > kMaxMessageLength) {
            error = EMSGSIZE;
        } else if (request->msg.data_len > 0 && request->msg.data == nullptr) {
            error = EFAULT;
        }
        if (error == 0) {
            ipmi_system_interface_addr addr{};
            // addr points at raw bytes, so the structure is copied out instead of being accessed
            // through a cast.
            std::memcpy(&addr, request->addr, sizeof addr);
            Sent s{fd, request->msgid, addr.addr_type, addr.channel, addr.lun, {}};
            s.bytes = {request->msg.netfn, request->msg.cmd};
            s.bytes.insert(s.bytes.end(), request->msg.data, request->msg.data + request->msg.data_len);
            // The request is logged in sent_ even when its address is rejected just below.
            sent_.push_back(s);
            if (addr.addr_type != kIpmiSystemInterfaceAddrType || addr.channel != kIpmiBmcChannel) {
                error = EINVAL;
            } else {
                // Scripts are only consulted for requests addressed to the BMC channel, so a
                // misaddressed send consumes no scripted reply.
                const Reply reply = take_reply(s.bytes);
                error = reply.type == Reply::Type::SendFails ? reply.error : 0;
                // Answers held back by the previous send on this descriptor go in ahead of
                // anything this send produces. This happens even when the reply is SendFails.
                std::deque<Queued> held = std::exchange(late_[fd], {});
                queue->second.insert(queue->second.end(), held.begin(), held.end());
                // The answer's network function is the request's plus one.
                Queued q{s.msgid, static_cast<uint8_t>(request->msg.netfn + 1), request->msg.cmd, {}};
                // The stray answer is queued before the real one, so a reader must skip it by
                // message id.
                if (reply.foreign_first && error == 0) {
                    Queued stray = q;
                    stray.msgid += kForeignOffset;
                    stray.data = stray_answer();
                    queue->second.push_back(stray);
                }
                // The old value is taken before the handler runs, so the hook fires only when this
                // request actually flipped the NIC state.
                const bool was_on = state_.usb.nic_on;
                switch (reply.type) {
                    case Reply::Type::Model: q.data = model_answer(s.bytes, state_); break;
                    case Reply::Type::Answer: q.data = reply.answer; break;
                    case Reply::Type::Oversized: q.data = oversized_answer(); break;
                    case Reply::Type::NoReply:
                    case Reply::Type::SendFails: break;
                }
                if (reply.type != Reply::Type::NoReply && error == 0)
                    (reply.late ? late_[fd] : queue->second).push_back(q);
                if (state_.usb.nic_on != was_on) {
                    hook = nic_hook_;
                    nic_on = state_.usb.nic_on;
                }
            }
        }
        record({Event::Call::Send, fd, {}, {}, error != 0 ? -1 : 0, error});
    }
    // The hook is copied under the lock and called after it is released, so it may call back into
    // SimBmc. The shared_ptr keeps it alive even if on_usb_nic_switch replaces it meanwhile.
    if (hook && *hook) (*hook)(nic_on);
    return error != 0 ? fail(error) : 0;
}

int SimBmc::wait_readable(int fd, const timespec& limit, short& revents) {
    int result = 0;
    int error = 0;
    revents = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Wait outcome = Wait::Normal;
        // Scripted outcomes are used one per call, and Normal applies once they are gone.
        if (!wait_outcomes_.empty()) {
            outcome = wait_outcomes_.front();
            wait_outcomes_.pop_front();
        }
        auto queue = queues_.find(fd);
        if (queue == queues_.end()) {
            // ppoll reports a descriptor that is not open, it does not fail.
            revents = POLLNVAL;
            result = 1;
        } else if (outcome == Wait::Interrupted) {
            error = EINTR;
            result = -1;
        } else if (outcome == Wait::HangUp) {
            revents = POLLHUP;
            result = 1;
        } else if (!queue->second.empty()) {
            revents = POLLIN;
            result = 1;
        }
        record({Event::Call::Wait, fd, {}, limit, result, error});
    }
    return error != 0 ? fail(error) : result;
}

int SimBmc::receive_trunc(int fd, ipmi_recv* answer) {
    int error = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto queue = queues_.find(fd);
        if (queue == queues_.end()) {
            error = EBADF;
        } else if (answer == nullptr || answer->addr == nullptr) {
            error = EFAULT;
        } else if (queue->second.empty()) {
            // An empty queue is checked before addr_len, so EAGAIN is reported even for a bad
            // buffer.
            error = EAGAIN;
        } else if (answer->addr_len < sizeof(ipmi_system_interface_addr)) {
            error = EINVAL;
        } else if (answer->msg.data == nullptr && !queue->second.front().data.empty()) {
            error = EFAULT;
        } else {
            Queued q = std::move(queue->second.front());
            queue->second.pop_front();
            const ipmi_system_interface_addr addr = bmc_address();
            std::memcpy(answer->addr, &addr, sizeof addr);
            answer->addr_len = sizeof addr;
            answer->recv_type = IPMI_RESPONSE_RECV_TYPE;
            answer->msgid = q.msgid;
            answer->msg.netfn = q.netfn;
            answer->msg.cmd = q.cmd;
            // Like the driver: what fits is copied, the fields are filled, and the answer is
            // gone even when it did not fit.
            size_t n = q.data.size();
            // For example, the 254-byte oversized answer into a 253-byte buffer copies 253 bytes
            // and reports EMSGSIZE.
            if (n > answer->msg.data_len) {
                n = answer->msg.data_len;
                error = EMSGSIZE;
            }
            if (n > 0) std::memcpy(answer->msg.data, q.data.data(), n);
            answer->msg.data_len = static_cast<unsigned short>(n);
        }
        record({Event::Call::Receive, fd, {}, {}, error != 0 ? -1 : 0, error});
    }
    return error != 0 ? fail(error) : 0;
}

int SimBmc::close(int fd) {
    int error = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queues_.erase(fd) == 0) error = EBADF;
        // Held late answers are dropped together with the queue.
        late_.erase(fd);
        record({Event::Call::Close, fd, {}, {}, error != 0 ? -1 : 0, error});
    }
    return error != 0 ? fail(error) : 0;
}

IpmiDeviceBindings SimBmc::bindings() {
    IpmiDeviceBindings d;
    // The bindings capture this, so the SimBmc must outlive every copy of them.
    d.open = [this](const std::string& node) { return open(node); };
    d.send = [this](int fd, ipmi_req* r) { return send(fd, r); };
    d.wait_readable = [this](int fd, const timespec& limit, short& revents) {
        return wait_readable(fd, limit, revents);
    };
    d.receive_trunc = [this](int fd, ipmi_recv* a) { return receive_trunc(fd, a); };
    d.close = [this](int fd) { return close(fd); };
    return d;
}

SimBmc::State SimBmc::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, so the caller reads it without holding the lock.
    return state_;
}

void SimBmc::update(const std::function<void(State&)>& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change(state_);
}

void SimBmc::on_usb_nic_switch(std::function<void(bool on)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Kept behind a shared_ptr so that send can take its own reference to the current hook under
    // the lock.
    nic_hook_ = std::make_shared<std::function<void(bool)>>(std::move(hook));
}

void SimBmc::script(Bytes prefix, std::vector<Reply> replies) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replacing the script for a prefix restarts it at its first reply.
    scripts_[std::move(prefix)] = Script{std::move(replies), 0};
}

void SimBmc::clear_scripts() {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_.clear();
}

void SimBmc::fail_open(const std::string& node, int error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An error of 0 removes any failure set for the node.
    if (error == 0) {
        open_errors_.erase(node);
    } else {
        open_errors_[node] = error;
    }
}

void SimBmc::script_waits(std::vector<Wait> outcomes) {
    std::lock_guard<std::mutex> lock(mutex_);
    // This replaces any outcomes still left from an earlier call.
    wait_outcomes_.assign(outcomes.begin(), outcomes.end());
}

std::vector<SimBmc::Event> SimBmc::events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::vector<SimBmc::Sent> SimBmc::sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

std::vector<Bytes> SimBmc::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Bytes> out;
    for (const auto& s : sent_) out.push_back(s.bytes);
    return out;
}

std::vector<std::string> SimBmc::opens() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_)
        if (e.call == Event::Call::Open) out.push_back(e.node);
    return out;
}

std::vector<timespec> SimBmc::waits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<timespec> out;
    for (const auto& e : events_)
        if (e.call == Event::Call::Wait) out.push_back(e.limit);
    return out;
}

int SimBmc::receives() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count_if(events_.begin(), events_.end(), [](const Event& e) {
        return e.call == Event::Call::Receive;
    }));
}

int SimBmc::closes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count_if(events_.begin(), events_.end(), [](const Event& e) {
        // Only successful closes are counted, so closing an unknown descriptor adds nothing.
        return e.call == Event::Call::Close && e.result == 0;
    }));
}

std::vector<int> SimBmc::open_fds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int> out;
    // The descriptors opened and not yet closed.
    for (const auto& [fd, queue] : queues_) out.push_back(fd);
    return out;
}

}  // namespace kp::test
