/*
 * Builds raw IPMI requests to the BMC for its USB network link, its address settings, the bearer
 * token and system facts, and reads fields out of the answers. A single process-wide helper,
 * published through an atomic pointer, wraps an IPMI facade that CreateInstance creates and
 * DestroyInstance deletes. Every request goes through Send, which refuses to send once the run is
 * stopping unless the thread is inside an Undoing scope, and which yields the completion code, or
 * 1 when nothing completed. The 17G status query stores the BMC address and subnet that the 17G
 * mode request and FormatNICIpv6Addr use later, and GetConnectedBMCType stores the type that
 * IsBMCResponding consults.
 */
#include "KPXUsbnicIPMIHelper.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <new>

#include "IPMIRequestRecord.h"
#include "KVTIPMIInterfaceImpl.h"
#include "RedfishLinkSettings.h"
#include "RedfishUtils.h"
#include "stop_latch.h"

namespace {

// Returned when there is no completion code to report: the send was refused or the transport
// failed.
constexpr unsigned kNotCompleted = 1;
// Index of the completion code in each response; 0 there means the command succeeded.
constexpr size_t kCompletionCodeByte = 2;
constexpr int kTokenAttempts = 5;
// The token is fetched in pieces of at most 64 bytes, starting at offset 2 of the BMC's data.
constexpr uint16_t kTokenPiece = 64;
constexpr uint16_t kTokenFirstOffset = 2;
// Text fields of the address set requests.
constexpr size_t kAddressTextBytes = 16;

// How many Undoing scopes this thread is in.
thread_local int t_undoing = 0;

std::mutex& creationMutex() {
    // Serialises CreateInstance only; it is never freed, so it stays usable during static
    // destruction.
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

uint8_t low(unsigned v) { return static_cast<uint8_t>(v & 0xFFU); }
uint8_t high(unsigned v) { return static_cast<uint8_t>((v >> 8) & 0xFFU); }

// A cleared record with these request bytes, expecting `expected` response bytes.
IPMIRequestRecord makeRecord(std::initializer_list<uint8_t> bytes, uint32_t expected) {
    IPMIRequestRecord record{};
    record.requestLength = static_cast<uint32_t>(bytes.size());
    record.responseLength = expected;
    // Callers pass short fixed lists here; variable data is added with appendRequest, which clamps
    // to the record.
    std::copy(bytes.begin(), bytes.end(), record.request);
    return record;
}

void appendRequest(IPMIRequestRecord& record, const uint8_t* bytes, size_t count) {
    // Clamps to the free room. With 12 fixed bytes, 16 address bytes and 4 subnet bytes the
    // request holds 32; once requestLength reaches kIPMIMaxRequestBytes the room is 0 and nothing
    // more is copied.
    const size_t room = kIPMIMaxRequestBytes - std::min<size_t>(record.requestLength, kIPMIMaxRequestBytes);
    count = std::min(count, room);
    std::memcpy(record.request + record.requestLength, bytes, count);
    record.requestLength += static_cast<uint32_t>(count);
}

// Response byte n, 0 past the record.
uint8_t responseByte(const IPMIRequestRecord& record, size_t n) {
    // Indexes past the response buffer read as 0 instead of reaching outside the record.
    return n < kIPMIMaxResponseBytes ? record.response[n] : 0;
}

// Bytes from response byte `from` up to the first zero, at most `limit` of them, and only
// within what was received.
std::string responseText(const IPMIRequestRecord& record, size_t from, size_t limit) {
    // Bounded three ways, by the received length, the buffer size and `limit`; for example, limit
    // 20 with a zero at the sixth byte yields 5 characters.
    const size_t received = std::min<size_t>(record.responseLength, kIPMIMaxResponseBytes);
    std::string text;
    for (size_t i = from; i < received && text.size() < limit; ++i) {
        if (record.response[i] == 0) break;
        text.push_back(static_cast<char>(record.response[i]));
    }
    return text;
}

// The first 16 bytes of the text, zero-filled.
std::array<uint8_t, kAddressTextBytes> addressField(const std::string& address) {
    std::array<uint8_t, kAddressTextBytes> field{};
    // Longer text is cut to 16 bytes; shorter text, for example 12 characters, is followed by 4
    // zero bytes.
    std::memcpy(field.data(), address.data(), std::min(address.size(), field.size()));
    return field;
}

}  // namespace

std::atomic<KPXUsbnicIPMIHelper*> KPXUsbnicIPMIHelper::s_instance{nullptr};

KPXUsbnicIPMIHelper::KPXUsbnicIPMIHelper(KVTIPMIInterfaceImpl* facade) : m_facade(facade) {}

KPXUsbnicIPMIHelper::~KPXUsbnicIPMIHelper() = default;

bool KPXUsbnicIPMIHelper::CreateInstance() {
    std::lock_guard<std::mutex> lock(creationMutex());
    // The check and the creation happen under creationMutex, so racing callers create only one
    // helper; the facade is deleted on every failure path.
    if (s_instance.load() != nullptr) return true;
    auto* facade = new (std::nothrow) KVTIPMIInterfaceImpl();
    if (facade == nullptr) return false;
    if (facade->Initialize(static_cast<const IPMISessionSettings*>(nullptr)) != 0) {
        delete facade;
        return false;
    }
    auto* instance = new (std::nothrow) KPXUsbnicIPMIHelper(facade);
    if (instance == nullptr) {
        delete facade;
        return false;
    }
    // Published only once fully built, so GetInstance never returns a partly made helper.
    s_instance.store(instance);
    return true;
}

KPXUsbnicIPMIHelper* KPXUsbnicIPMIHelper::GetInstance() { return s_instance.load(); }

void KPXUsbnicIPMIHelper::DestroyInstance() {
    // exchange makes exactly one caller own the deletion even when two destroy at once;
    // GetInstance returns null from here on.
    KPXUsbnicIPMIHelper* instance = s_instance.exchange(nullptr);
    if (instance == nullptr) return;
    delete instance->m_facade;
    delete instance;
}

// Counts per thread so that nested scopes work; while the count is above zero, Send goes ahead
// even after a stop was requested.
KPXUsbnicIPMIHelper::Undoing::Undoing() { ++t_undoing; }
KPXUsbnicIPMIHelper::Undoing::~Undoing() { --t_undoing; }

unsigned KPXUsbnicIPMIHelper::Send(IPMIRequestRecord& record, bool secret, unsigned* status) {
    // Outside any Undoing scope on this thread, nothing is sent once a stop is requested, and the
    // optional status reports a device error.
    if (t_undoing == 0 && kp::stop_requested()) {
        KPX_DEBUG_LOG("IPMI request 0x%02x 0x%02x not sent: the run is stopping", record.request[0],
                      record.request[1]);
        if (status != nullptr) *status = IPMI_STATUS_DEVICE_ERROR;
        return kNotCompleted;
    }
    const unsigned s = m_facade->IPMIRequest(&record, secret);
    if (status != nullptr) *status = s;
    // Callers that pass no status pointer cannot tell a transport failure or a refused send from
    // completion code 1.
    if (s != 0) return kNotCompleted;
    return record.response[kCompletionCodeByte];
}

unsigned KPXUsbnicIPMIHelper::GetNICStatus(bool& on) {
    IPMIRequestRecord r = makeRecord({0x30, 0xCF, 0x01, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00}, 12);
    unsigned result = Send(r, false);
    if (result == 0) {
        uint8_t state = responseByte(r, 10);
        // Anything but 0x00, 0x40 and 0xFF at byte 10 counts as on; `on` is left unchanged when
        // the request did not complete.
        on = state != 0x00 && state != 0x40 && state != 0xFF;
    }
    KPX_DEBUG_LOG("GetNICStatus Ret value = %d", result);
    return result;
}

unsigned KPXUsbnicIPMIHelper::GetNICStatus17G(bool& on) {
    IPMIRequestRecord r = makeRecord({0x30, 0xCF, 0x01, 0x02, 0x1E, 0x00, 0x00, 0x00, 0x01}, 38);
    unsigned result = Send(r, false);
    if (result == 0) {
        on = responseByte(r, 10) == 1;
        m_bmcAddress.fill(0);
        m_subnet.fill(0);
        // A zero at byte 12 selects the fixed address below, with the remaining address bytes and
        // the subnet left zero.
        if (responseByte(r, 12) != 0) {
            // The 16 address bytes come from response bytes 12 to 27, and the four subnet bytes
            // from 34 to 37, the last of the 38 expected.
            std::copy(r.response + 12, r.response + 28, m_bmcAddress.begin());
            std::copy(r.response + 34, r.response + 38, m_subnet.begin());
        } else {
            m_bmcAddress[0] = 0xA9;
            m_bmcAddress[1] = 0xFE;
            m_bmcAddress[2] = 0x01;
            m_bmcAddress[3] = 0x01;
        }
        const auto& a = m_bmcAddress;
        KPX_DEBUG_LOG(
            "USB PT IP [%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x]",
            a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12], a[13],
            a[14], a[15]);
        KPX_DEBUG_LOG("USB PT subnet IP [%d.%d.%d.%d]", m_subnet[0], m_subnet[1], m_subnet[2],
                      m_subnet[3]);
    }
    KPX_DEBUG_LOG("GetNICStatus17G Ret value = %d", result);
    return result;
}

unsigned KPXUsbnicIPMIHelper::FormatNICIpv6Addr(std::string& text) {
    // 32 hex digits, 7 colons and the terminator fill exactly 40 bytes.
    char buffer[40];
    // Uses whatever GetNICStatus17G last stored, all zeros before that call has succeeded; always
    // returns 0.
    const auto& a = m_bmcAddress;
    std::snprintf(buffer, sizeof buffer,
                  "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", a[0],
                  a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12], a[13],
                  a[14], a[15]);
    text = buffer;
    return 0;
}

unsigned KPXUsbnicIPMIHelper::GetNICPort(uint32_t& port) {
    const uint32_t iana = currentLinkSettings().ianaEnterpriseNumber;
    // The request carries the low three bytes of the IANA number, low byte first.
    IPMIRequestRecord r = makeRecord({0x2E, 0x02, low(iana), high(iana), low(iana >> 16), 0x00,
                                      0x0C, 0x00, 0x00, 0x00, 0xFF},
                                     32);
    unsigned result = Send(r, false);
    // The port is low byte first at bytes 23 and 24, so 0xBB then 0x01 gives 443; the port is 0 on
    // failure.
    port = result == 0 ? responseByte(r, 23) + 256U * responseByte(r, 24) : 0;
    KPX_DEBUG_LOG("GetNICPort Ret value = %d", result);
    return result;
}

unsigned KPXUsbnicIPMIHelper::GetNICIpAddrLength(uint32_t& length) {
    IPMIRequestRecord r = makeRecord({0x30, 0xD6, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00}, 9);
    unsigned result = Send(r, false);
    // The length is high byte first at bytes 7 and 8, so 0x00 then 0x0F gives 15; the length is 0
    // on failure.
    length = result == 0 ? 256U * responseByte(r, 7) + responseByte(r, 8) : 0;
    KPX_DEBUG_LOG("GetNICIpAddrLength u32DataLength = %d", static_cast<int>(length));
    KPX_DEBUG_LOG("GetNICIpAddrLength Ret value = %d", result);
    return result;
}

unsigned KPXUsbnicIPMIHelper::GetNICIpAddr(std::string& text) {
    uint32_t length = 0;
    // Two round trips: the length first, then a request sized to it. A failed length query skips
    // the second request and leaves `text` unchanged.
    unsigned result = GetNICIpAddrLength(length);
    if (result == 0) {
        IPMIRequestRecord r =
            makeRecord({0x30, 0xD6, 0x01, 0x00, low(length), high(length), 0x00, 0x00}, length + 9);
        result = Send(r, false);
        // The text starts at byte 10 and stops at the first zero, at the length, or at the end of
        // the received data, whichever comes first.
        if (result == 0) text = responseText(r, 10, length);
    }
    KPX_DEBUG_LOG("GetNICIpAddr Ret value = %d", result);
    return result;
}

unsigned KPXUsbnicIPMIHelper::SetIPandPTMode(bool on) {
    IPMIRequestRecord r = makeRecord({0x30, 0xCF, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x2A, 0x00,
                                      0x00, static_cast<uint8_t>(on ? 0x15 : 0x00)},
                                     8);
    unsigned result = Send(r, false);
    KPX_DEBUG_LOG("SetIPandPTMode Ret value = %d", result);
    return result;
}

unsigned KPXUsbnicIPMIHelper::SetIPandPTMode17G(uint8_t state) {
    IPMIRequestRecord r =
        makeRecord({0x30, 0xCF, 0x00, 0x02, 0x18, 0x00, 0x00, 0x00, 0x18, 0x00, 0x01, state}, 8);
    // Appends the 16 address bytes and 4 subnet bytes stored by the last GetNICStatus17G, so that
    // call must succeed first for them to carry the BMC's values.
    appendRequest(r, m_bmcAddress.data(), m_bmcAddress.size());
    appendRequest(r, m_subnet.data(), m_subnet.size());
    unsigned result = Send(r, false);
    KPX_DEBUG_LOG("SetIPandPTMode17G Ret value = %d", result);
    return result;
}

// 30 CF 00 <selector> 10 00, then either 10/04 00 (Trovik's address) or 14 00 (host's), then
// the 16 text bytes.
unsigned KPXUsbnicIPMIHelper::SetAddressText(const char* name, uint8_t selector,
                                             const std::string& address, bool trovikSelector) {
    // Trovik selector: 0x10 for an empty address, 0x04 otherwise; the host selector is always
    // 0x14.
    const uint8_t field = trovikSelector ? static_cast<uint8_t>(address.empty() ? 0x10 : 0x04) : 0x14;
    IPMIRequestRecord r = makeRecord({0x30, 0xCF, 0x00, selector, 0x10, 0x00, field, 0x00}, 8);
    auto text = addressField(address);
    appendRequest(r, text.data(), text.size());
    unsigned result = Send(r, false);
    KPX_DEBUG_LOG("%s Ret value = %d", name, result);
    return result;
}

unsigned KPXUsbnicIPMIHelper::SetTrovikIPAddr(const std::string& address) {
    return SetAddressText("SetTrovikIPAddr", 0x00, address, true);
}

unsigned KPXUsbnicIPMIHelper::SetTrovikIPAddr17G(const std::string& address) {
    return SetAddressText("SetTrovikIPAddr17G", 0x02, address, true);
}

unsigned KPXUsbnicIPMIHelper::SetHostIPAddr(const std::string& address) {
    return SetAddressText("SetHostIPAddr", 0x00, address, false);
}

unsigned KPXUsbnicIPMIHelper::SetHostIPAddr17G(const std::string& address) {
    return SetAddressText("SetHostIPAddr17G", 0x02, address, false);
}

// A request of fixed bytes whose answer counts only by its completion code.
unsigned KPXUsbnicIPMIHelper::SendFixed(const char* name, std::initializer_list<uint8_t> bytes) {
    IPMIRequestRecord r = makeRecord(bytes, 8);
    unsigned result = Send(r, false);
    KPX_DEBUG_LOG("%s Ret value = %d", name, result);
    return result;
}

unsigned KPXUsbnicIPMIHelper::SetIPSubnetAddr() {
    return SendFixed("SetIPSubnetAddr",
                     {0x30, 0xCF, 0x00, 0x00, 0x04, 0x00, 0x24, 0x00, 0x00, 0x00, 0x00, 0x00});
}

unsigned KPXUsbnicIPMIHelper::SetIPSubnetAddr17G() {
    return SendFixed("SetIPSubnetAddr17G",
                     {0x30, 0xCF, 0x00, 0x02, 0x04, 0x00, 0x24, 0x00, 0x00, 0x00, 0x00, 0x00});
}

unsigned KPXUsbnicIPMIHelper::SetVLANId() {
    return SendFixed("SetVLANId", {0x30, 0xCF, 0x00, 0x00, 0x02, 0x00, 0x28, 0x00, 0x00, 0x00});
}

unsigned KPXUsbnicIPMIHelper::SetDataForOAuth() {
    // Only the first four characters of the configured requester go into the request.
    const auto letters = currentLinkSettings().tokenRequester;
    IPMIRequestRecord r = makeRecord({0x30, 0xD6, 0x00, 0x06, 0x08, 0x00, 0x00, 0x00, 0x08, 0x00,
                                      static_cast<uint8_t>(letters[0]),
                                      static_cast<uint8_t>(letters[1]),
                                      static_cast<uint8_t>(letters[2]),
                                      static_cast<uint8_t>(letters[3]), 0xF3, 0x01},
                                     8);
    unsigned result = Send(r, false);
    KPX_DEBUG_LOG("SetDataForOAuth Ret Value = %d", result);
    return result;
}

unsigned KPXUsbnicIPMIHelper::GetOAuthTokenLength(uint16_t& length) {
    IPMIRequestRecord r = makeRecord({0x30, 0xD6, 0x01, 0x06, 0x02, 0x00, 0x00, 0x00}, 10);
    unsigned result = Send(r, false);
    if (result == 0) {
        // The payload length is low byte first at bytes 8 and 9, and its first 2 bytes are not
        // token, so 66 gives a token length of 64.
        const unsigned payload = responseByte(r, 8) + 256U * responseByte(r, 9);
        if (payload > 2) {
            length = static_cast<uint16_t>(payload - 2);
            KPX_DEBUG_LOG("Payload Len = %d", length);
        } else {
            // A payload of 2 bytes or fewer is reported as not completed, with length 0.
            length = 0;
            result = kNotCompleted;
            KPX_DEBUG_LOG("Payload Len = %d", payload);
        }
    }
    KPX_DEBUG_LOG("GetOAuthTokenLength Ret Value = %d", result);
    return result;
}

// The answer carries part of the token: it travels as a secret request, so the IPMI library's
// request dump never shows it.
std::string KPXUsbnicIPMIHelper::GetOAuthTokenChunk(uint16_t offset, uint16_t length) {
    IPMIRequestRecord r = makeRecord(
        {0x30, 0xD6, 0x01, 0x06, low(length), high(length), low(offset), high(offset)},
        static_cast<uint32_t>(length) + 8);
    if (Send(r, true) != 0) return std::string();
    std::string piece = responseText(r, 8, length);
    // Clears the token bytes from the record before it goes out of scope, leaving them only in the
    // returned string.
    std::memset(r.response, 0, sizeof r.response);
    return piece;
}

std::string KPXUsbnicIPMIHelper::GetOAuthToken() {
    std::string token;
    unsigned result = kNotCompleted;
    // Up to five attempts, each starting again from SetDataForOAuth; a failed step or an empty
    // piece discards what was gathered and moves on to the next attempt.
    for (int attempt = 0; attempt < kTokenAttempts; ++attempt) {
        result = SetDataForOAuth();
        if (result != 0) continue;
        uint16_t length = 0;
        result = GetOAuthTokenLength(length);
        if (result != 0) continue;
        if (length == 0) break;
        uint16_t offset = kTokenFirstOffset;
        unsigned remaining = length;
        while (remaining > 0) {
            // Example: length 150 is fetched as 64 bytes at offset 2, 64 at offset 66 and 22 at
            // offset 130.
            const auto piece = static_cast<uint16_t>(std::min<unsigned>(remaining, kTokenPiece));
            std::string part = GetOAuthTokenChunk(offset, piece);
            if (part.empty()) {
                token.clear();
                result = kNotCompleted;
                break;
            }
            token += part;
            offset = static_cast<uint16_t>(offset + piece);
            remaining -= piece;
        }
        // Leaves the loop only when every piece has arrived; after five failed attempts the
        // returned token is empty.
        if (remaining == 0) break;
    }
    KPX_DEBUG_LOG("GetOAuthToken Ret Value = %d", result);
    return token;
}

unsigned KPXUsbnicIPMIHelper::GetLockDownStatus(bool& locked) {
    IPMIRequestRecord r = makeRecord({0x30, 0xD0, 0x01, 0x29, 0x08, 0x00, 0x00, 0x00}, 32);
    unsigned status = 0;
    unsigned result = Send(r, false, &status);
    // On a transport failure `locked` is left untouched; a request that completes with a failure
    // code reports unlocked.
    if (status != 0) return result;
    if (result != 0) {
        locked = false;
    } else if (r.responseLength >= 2) {
        locked = responseByte(r, 10) != 0;
    }
    KPX_DEBUG_LOG("GetLockDownStatus Ret Value = %d", result);
    return result;
}

unsigned KPXUsbnicIPMIHelper::GetConnectedBMCType(int& kind) {
    IPMIRequestRecord r = makeRecord({0x30, 0xA2, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00}, 32);
    unsigned status = 0;
    const unsigned result = Send(r, false, &status);
    // A transport failure returns 1 and leaves both `kind` and the stored type unchanged.
    if (status != 0) return result;
    // Only an unsupported-command answer means OpenBMC-based. Any other completion code, including
    // failures, counts as Trovik, and the call returns 0.
    if (result == kIpmiCommandNotSupported) {
        m_bmcType = BMC_TYPE_YMB;
        KPX_DEBUG_LOG("Connected to OpenBMC.");
    } else {
        m_bmcType = BMC_TYPE_TROVIK;
        KPX_DEBUG_LOG("Connected to Trovik.");
    }
    kind = m_bmcType;
    return 0;
}

int KPXUsbnicIPMIHelper::GetSystemGeneration() {
    KPX_DEBUG_LOG("Entering GetSystemGeneration");
    IPMIRequestRecord r = makeRecord({0x30, 0xBD}, 32);
    unsigned status = 0;
    unsigned code = Send(r, false, &status);
    // A transport failure returns the transport status instead of a generation, and
    // m_generationCode keeps its old value.
    if (status != 0) return static_cast<int>(status);
    KPX_DEBUG_LOG("IPMI sys gen response value = 0x%x", code);
    // Stays pre-12G when the command completes with a failure code.
    int generation = SYSTEM_GENERATION_PRE_12G;
    if (code != 0) {
        KPX_DEBUG_LOG("Get System Generation Failed");
    } else {
        const uint8_t b = responseByte(r, 8);
        // Tested in this order: up to 0x0E is pre-12G, then come the 0x60, 0x50, 0x40 and 0x30
        // ranges, then 0x0F to 0x15 as 12G, and everything else is 13G. For example, 0x41 gives
        // 15G and 0x20 gives 13G.
        if (b <= 0x0E) {
            generation = SYSTEM_GENERATION_PRE_12G;
            KPX_DEBUG_LOG("It is a pre 12G system");
        } else if (b >= 0x60 && b <= 0x62) {
            generation = SYSTEM_GENERATION_17G;
            KPX_DEBUG_LOG("It is a 17G system");
        } else if (b >= 0x50 && b <= 0x52) {
            generation = SYSTEM_GENERATION_16G;
            KPX_DEBUG_LOG("It is a 16G system");
        } else if (b >= 0x40 && b <= 0x42) {
            generation = SYSTEM_GENERATION_15G;
            KPX_DEBUG_LOG("It is a 15G system");
        } else if (b >= 0x30 && b <= 0x32) {
            generation = SYSTEM_GENERATION_14G;
            KPX_DEBUG_LOG("It is a 14G system");
        } else if (b <= 0x15) {
            generation = SYSTEM_GENERATION_12G;
        } else {
            generation = SYSTEM_GENERATION_13G;
            KPX_DEBUG_LOG("13G or 13G Plus System");
        }
    }
    m_generationCode = generation;
    return generation;
}

bool KPXUsbnicIPMIHelper::IsBMCResponding() {
    // No request goes out: no answer to count as responding.
    if (kp::stop_requested()) return false;
    const int generation = GetSystemGeneration();
    bool on = false;
    // Uses the 17G status query only for a Trovik BMC whose generation value is above 5; that
    // query also refreshes the stored BMC address and subnet.
    const unsigned result = m_bmcType == BMC_TYPE_TROVIK && generation > 5 ? GetNICStatus17G(on)
                                                                            : GetNICStatus(on);
    // Only completion codes 0xC0, 0xCE, 0xD5 and 0xFF count as not responding.
    return result != 0xC0 && result != 0xCE && result != 0xD5 && result != 0xFF;
}
