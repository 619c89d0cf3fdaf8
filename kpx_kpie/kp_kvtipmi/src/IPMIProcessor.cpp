#include "IPMIProcessor.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "KVTIPMILogging.h"
#include "ipmi_device.h"
#include "platform.h"
#include "stop_latch.h"

namespace {

using std::chrono::milliseconds;

constexpr const char* kDeviceNodes[] = {"/dev/ipmi0", "/dev/ipmi/0", "/dev/ipmidev/0"};
constexpr int kOpenPasses = 5;
constexpr std::chrono::seconds kPauseBetweenPasses{1};
// Each receive attempt waits afresh this long.
constexpr milliseconds kReceiveWait{20000};
// The device's wait is not woken by the run's stop: it is watched in slices this long, and the
// latch looked at between them.
constexpr milliseconds kWaitSlice{100};
// Slices that time out before a wait is over, whatever the clock says.
constexpr int kMostSlices = static_cast<int>(kReceiveWait / kWaitSlice);
// The answer goes in from response byte 2 (the completion code) on.
constexpr unsigned kAnswerOffset = 2;
constexpr unsigned kAnswerBufferBytes = kIPMIMaxResponseBytes - kAnswerOffset;
constexpr uint8_t kCodeRefused = 0x01;
constexpr uint8_t kCodeTooLong = 0x10;
// An answer without even a completion code: what the kernel's drivers put in its place.
constexpr uint8_t kCodeUnspecified = 0xFF;
// What the overrun line has always reported, whatever errno says.
constexpr int kOverrunLogged = 90;

// Message ids of every session in the process.
std::atomic<unsigned long> next_msgid{1};

// Completion codes that a second send cannot change.
bool is_final_code(uint8_t code) {
    switch (code) {
        case 0x00: case 0x01: case 0x02: case 0x03: case 0x04: case 0x05: case 0x06:
        case 0x08: case 0x10: case 0xC1: case 0xC2: case 0xC7: case 0xC8: case 0xC9:
        case 0xCC: case 0xCE:
            return true;
        default:
            return false;
    }
}

void pause_ms(unsigned ms) { kp::sleep_for(milliseconds(ms)); }

// A stopping run tries nothing again: the answer (or its absence) as it stands is the result. A
// request sent after the stop (one that undoes) still gets its first try.
bool gives_up() {
    if (!kp::stop_requested()) return false;
    KVTIPMI_LOG(KVT_LOG_INFO, "The run is stopping: the request is not tried again");
    return true;
}

timespec as_timespec(milliseconds limit) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
    return {static_cast<time_t>(seconds.count()),
            static_cast<long>(std::chrono::nanoseconds(limit - seconds).count())};
}

// The wait of one receive attempt for the answer to message `msgid`. A request sent before the
// run was asked to stop is waited for up to kReceiveWait and not a moment after the stop. One
// sent after it (an undo's own: nothing else is sent then) gets one look at the device that
// costs nothing, then waits within what is left of the undo budget that the undo's pauses share.
class AnswerWait {
public:
    AnswerWait(long msgid, bool undoing)
        : msgid_(msgid), undoing_(undoing), deadline_(kp::monotonic_now() + kReceiveWait) {}

    // The limit of the next look at the device; nothing once the wait is over.
    std::optional<milliseconds> next() {
        if (!undoing_ && kp::stop_requested()) {
            KVTIPMI_LOG(KVT_LOG_INFO, "The run is stopping: no answer to message id %ld is awaited",
                        msgid_);
            return std::nullopt;
        }
        if (std::exchange(first_, false) && undoing_) return milliseconds(0);
        const milliseconds left = deadline_ - kp::monotonic_now();
        if (slices_ >= kMostSlices || left.count() <= 0) return std::nullopt;
        const milliseconds slice = std::min(kWaitSlice, left);
        if (!undoing_) return slice;
        const milliseconds granted = kp::take_undo_pause(slice);
        if (granted.count() > 0) return granted;
        KVTIPMI_LOG(KVT_LOG_INFO,
                    "The undo's time is spent: no answer to message id %ld is awaited", msgid_);
        return std::nullopt;
    }
    // The last look ended at its limit.
    void timed_out() { ++slices_; }

private:
    long msgid_;
    bool undoing_;
    milliseconds deadline_;
    bool first_ = true;
    int slices_ = 0;
};

std::string error_text(int error) {
    char buf[256] = {};
    return strerror_r(error, buf, sizeof buf);
}

void append_hex(std::string& text, const uint8_t* bytes, uint32_t count) {
    char item[8];
    for (uint32_t i = 0; i < count; ++i) {
        std::snprintf(item, sizeof item, " 0x%02x", bytes[i]);
        text += item;
    }
}

// What the record shows for an answer it does not accept: its source and a completion code.
void mark_failed(uint8_t* response, const ipmi_recv& recv, uint8_t code) {
    response[0] = recv.msg.netfn;
    response[1] = recv.msg.cmd;
    response[kAnswerOffset] = code;
}

bool valid_request_length(uint32_t length) {
    return length >= 2 && length <= kIPMIMaxRequestBytes;
}

// What one receive attempt came to.
enum class Receipt { Answer, Missing, TooLong };

// Room for one answer as the driver hands it over.
struct AnswerRoom {
    unsigned char address[sizeof(ipmi_system_interface_addr)] = {};
    uint8_t data[kAnswerBufferBytes] = {};
    ipmi_recv recv{};

    // Empty and ready for the next receive.
    void clear() {
        std::memset(address, 0, sizeof address);
        std::memset(data, 0, sizeof data);
        recv = ipmi_recv{};
        recv.addr = address;
        recv.addr_len = sizeof address;
        recv.msg.data = data;
        recv.msg.data_len = kAnswerBufferBytes;
    }
};

void log_no_answer(unsigned attempt) {
    KVTIPMI_LOG(KVT_LOG_ERROR,
                "IPMI Driver Not available for Receiving IPMI Command response for  %d time\n",
                attempt);
}

// Looks at the device until the answer to `msgid` is in `room`, the wait is over or the device
// fails. An answer to another message id (a request given up on before, answered late) is
// dropped and the wait goes on: it is never taken for this request's.
Receipt receive_answer(int fd, long msgid, AnswerWait& wait, unsigned attempt, AnswerRoom& room) {
    for (;;) {
        const std::optional<milliseconds> limit = wait.next();
        if (!limit) {
            log_no_answer(attempt);
            return Receipt::Missing;
        }
        short revents = 0;
        const int ready = kp::ipmi_wait_readable(fd, as_timespec(*limit), revents);
        if (ready == 0) {
            wait.timed_out();
            continue;
        }
        if (ready < 0 || (revents & POLLIN) == 0) {
            log_no_answer(attempt);
            return Receipt::Missing;
        }
        room.clear();
        // An answer too long for the room still comes with its message id.
        const bool whole = kp::ipmi_receive_trunc(fd, &room.recv) >= 0;
        const int error = whole ? 0 : errno;
        if (!whole && error != EMSGSIZE) {
            KVTIPMI_LOG(KVT_LOG_ERROR,
                        "Error in ioctl IPMICTL_RECEIVE_MSG_TRUNC and last error is %d:", error);
            return Receipt::Missing;
        }
        if (room.recv.msgid != msgid) {
            KVTIPMI_LOG(KVT_LOG_ERROR, "Mismatch in message id for id number %ld", msgid);
            continue;
        }
        if (whole) return Receipt::Answer;
        KVTIPMI_LOG(KVT_LOG_ERROR,
                    "Overurn of data and Error in ioctl IPMICTL_RECEIVE_MSG_TRUNC and last error "
                    "is %d: \n",
                    kOverrunLogged);
        return Receipt::TooLong;
    }
}

}  // namespace

IPMIProcessor::~IPMIProcessor() { Release(); }

unsigned IPMIProcessor::Init() {
    KVTIPMI_LOG(KVT_LOG_INFO, "Entering IPMIProcessor::Init()\n");
    for (int pass = 0; pass < kOpenPasses; ++pass) {
        // A stopping run tries no device again: one pass still serves a request that undoes.
        if (pass > 0 && gives_up()) break;
        for (const char* node : kDeviceNodes) {
            KVTIPMI_LOG(KVT_LOG_INFO, "Open IPMI device : %s", node);
            fd_ = kp::ipmi_open(node);
            if (fd_ >= 0) {
                KVTIPMI_LOG(KVT_LOG_INFO, "File Descriptor Value %d", fd_);
                KVTIPMI_LOG(KVT_LOG_INFO, "Leaving IPMIProcessor::Init()\n");
                return IPMI_STATUS_SUCCESS;
            }
            const int error = errno;
            KVTIPMI_LOG(KVT_LOG_ERROR, "Errno: %d, %s, open failed for device: %s", error,
                        error_text(error).c_str(), node);
        }
        KVTIPMI_LOG(KVT_LOG_ERROR, "Can't Open any IPMI Device, retries left : %d\n",
                    kOpenPasses - pass);
        kp::sleep_for(kPauseBetweenPasses);
    }
    std::fputs("Can't open IPMI device\n", stderr);
    KVTIPMI_LOG(KVT_LOG_INFO, "File Descriptor Value %d", fd_);
    KVTIPMI_LOG(KVT_LOG_INFO, "Leaving IPMIProcessor::Init()\n");
    return IPMI_STATUS_DEVICE_ERROR;
}

unsigned IPMIProcessor::Process(CKVTIPMICommandData* command) {
    KVTIPMI_LOG(KVT_LOG_INFO, "Entering IPMIProcessor::Process()\n");
    const uint32_t length = command->GetRequestLength();
    if (!valid_request_length(length)) {
        KVTIPMI_LOG(KVT_LOG_ERROR, "Request length %u outside 2 to 255", length);
        return IPMI_STATUS_INVALID_PARAMETER;
    }
    LogIPMIResponse(command);
    uint8_t* request = command->GetRequestBuffer();
    uint8_t* response = command->GetResponseByte(0);
    // Each exchange starts from an empty answer area and only an accepted answer is copied in,
    // so nothing of an earlier answer (a resent request's, or one skipped for its message id)
    // shows behind a shorter one.
    std::memset(response, 0, kIPMIMaxResponseBytes);

    ipmi_system_interface_addr address{};
    address.addr_type = kp::kIpmiSystemInterfaceAddrType;
    address.channel = kp::kIpmiBmcChannel;
    address.lun = 0;
    ipmi_req req{};
    req.addr = reinterpret_cast<unsigned char*>(&address);
    req.addr_len = sizeof address;
    req.msgid = static_cast<long>(next_msgid.fetch_add(1));
    req.msg.netfn = request[0];
    req.msg.cmd = request[1];
    req.msg.data_len = static_cast<unsigned short>(length - 2);
    req.msg.data = request + 2;
    // Looked at before the send: only a request made once the stop was asked for undoes. One
    // that the signal overtakes during its send is in flight like any other and is not awaited.
    const bool undoing = kp::stop_requested();
    if (kp::ipmi_send(fd_, &req) < 0) {
        KVTIPMI_LOG(KVT_LOG_ERROR, "Error in ioctl IPMICTL_SEND_COMMAND and last error is %d", errno);
        response[kAnswerOffset] = kCodeRefused;
        return IPMI_STATUS_DEVICE_ERROR;
    }

    const auto attempts = static_cast<unsigned>(command->GetRetryCount());
    const auto interval = static_cast<unsigned>(command->GetRetryInterval());
    // The attempt before failed: this one is a retry, which a stopping run does not make.
    bool retry = false;
    for (unsigned attempt = 1; attempt <= attempts; ++attempt) {
        if (retry && gives_up()) break;
        retry = false;
        AnswerWait wait(req.msgid, undoing);
        // Answers land here first: only the accepted one reaches the record.
        AnswerRoom room;
        const Receipt receipt = receive_answer(fd_, req.msgid, wait, attempt, room);
        const ipmi_recv& recv = room.recv;
        if (receipt == Receipt::TooLong) {
            mark_failed(response, recv, kCodeTooLong);
            return IPMI_STATUS_DEVICE_ERROR;
        }
        if (receipt == Receipt::Missing) {
            pause_ms(interval);
            retry = true;
            continue;
        }
        if (recv.msg.data_len == 0) {
            // No completion code: no success either.
            mark_failed(response, recv, kCodeUnspecified);
            KVTIPMI_LOG(KVT_LOG_ERROR, "Empty answer for message id %ld", req.msgid);
            KVTIPMI_LOG(KVT_LOG_INFO, "Leaving IPMIProcessor::Process()\n");
            return IPMI_STATUS_DEVICE_ERROR;
        }
        const unsigned received = std::min<unsigned>(recv.msg.data_len, kAnswerBufferBytes);
        response[0] = recv.msg.netfn;
        response[1] = recv.msg.cmd;
        std::memcpy(response + kAnswerOffset, room.data, received);
        command->SetResponseLength(received + kAnswerOffset);
        KVTIPMI_LOG(KVT_LOG_INFO, "Leaving IPMIProcessor::Process()\n");
        return IPMI_STATUS_SUCCESS;
    }
    KVTIPMI_LOG(KVT_LOG_INFO, "Leaving IPMIProcessor::Process()\n");
    return IPMI_STATUS_DEVICE_ERROR;
}

unsigned IPMIProcessor::ExecuteCommand(CKVTIPMICommandData* command) {
    KVTIPMI_LOG(KVT_LOG_INFO, "Entering IPMIProcessor::ExecuteCommand()\n");
    auto remaining = static_cast<unsigned>(command->GetRetryCount());
    const auto interval = static_cast<unsigned>(command->GetRetryInterval());
    uint8_t code = 0;
    do {
        const unsigned status = Process(command);
        if (status != IPMI_STATUS_SUCCESS) {
            KVTIPMI_LOG(KVT_LOG_INFO, "Leaving IPMIProcessor::ExecuteCommand()\n");
            return status;
        }
        code = *command->GetResponseByte(kAnswerOffset);
        if (is_final_code(code)) {
            remaining = 0;
        } else {
            pause_ms(interval);
            --remaining;
        }
        KVTIPMI_LOG(KVT_LOG_INFO,
                    "IPMIProcessor::ExecuteCommand Got IPMI return code as %x and number of retries "
                    "left are %d out of %d",
                    code, remaining, command->GetRetryCount());
        LogIPMIResponse(command);
    } while (remaining != 0 && code != 0 && !gives_up());
    LogIPMIResponse(command);
    KVTIPMI_LOG(KVT_LOG_INFO, "Leaving IPMIProcessor::ExecuteCommand()\n");
    return IPMI_STATUS_SUCCESS;
}

void IPMIProcessor::Release() {
    if (fd_ > 0) {
        kp::ipmi_close(fd_);
        fd_ = 0;
    }
}

// The lengths are the caller's: never read past the record.
void IPMIProcessor::LogIPMIResponse(const CKVTIPMICommandData* command) {
    std::string text = "\nIPMI Request : ";
    append_hex(text, command->GetRequestBuffer(),
               std::min(command->GetRequestLength(), kIPMIMaxRequestBytes));
    text += "     ";
    text += " IPMI Response : ";
    text += " ";
    const uint32_t response_length = std::min(command->GetResponseLength(), kIPMIMaxResponseBytes);
    if (command->IsSecret()) {
        text += " <" + std::to_string(response_length) + " bytes redacted>";
    } else {
        append_hex(text, command->GetResponseByte(0), response_length);
    }
    text += "\n";
    KVTIPMI_LOG(KVT_LOG_INFO, "%s", text.c_str());
}

IIPMICommandProcessor* IPMICommandProcessorCreator::Create() {
    KVTIPMI_LOG(KVT_LOG_INFO, "IPMICommandProcessorCreator::Create() Entering");
    auto* processor = new IPMIProcessor();
    if (processor->Init() != IPMI_STATUS_SUCCESS) {
        delete processor;
        processor = nullptr;
    }
    KVTIPMI_LOG(KVT_LOG_INFO, "IPMICommandProcessorCreator::Create() Leaving");
    return processor;
}
