// The Redfish library's IPMI channel to the server's own BMC: the OEM requests that tell the
// BMC's kind and the server generation, switch the BMC's USB network device, read its address
// and HTTPS port on the link, and fetch a bearer token. One process-wide instance with a facade
// of its own.
//
// Request results: 1 when the request did not complete, otherwise the BMC's completion code
// (0 is success). Once the run is asked to stop no request is sent (each answers 1) but those
// made while an Undoing lives on the thread: switching the link back.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>

class KVTIPMIInterfaceImpl;
struct IPMIRequestRecord;

// Server generation codes.
enum SystemGenerationCode : int {
    SYSTEM_GENERATION_PRE_12G = 0,
    SYSTEM_GENERATION_12G = 1,
    SYSTEM_GENERATION_13G = 2,
    SYSTEM_GENERATION_14G = 3,
    SYSTEM_GENERATION_15G = 4,
    SYSTEM_GENERATION_16G = 5,
    SYSTEM_GENERATION_17G = 6,
};

enum ConnectedBMCType : int {
    BMC_TYPE_UNKNOWN = 0,
    BMC_TYPE_TROVIK = 1,
    BMC_TYPE_YMB = 2,  // OpenBMC-based
};

// Completion code of a BMC that does not know a command.
inline constexpr unsigned kIpmiCommandNotSupported = 0xC1;

class KPXUsbnicIPMIHelper {
public:
    // While one lives, this thread's requests undo and go out whether or not the run is stopping.
    class Undoing {
    public:
        Undoing();
        ~Undoing();
        Undoing(const Undoing&) = delete;
        Undoing& operator=(const Undoing&) = delete;
    };

    // True when the instance exists afterwards; a failed creation leaves nothing behind.
    static bool CreateInstance();
    static KPXUsbnicIPMIHelper* GetInstance();
    // Destroys the instance and its facade, which ends every thread's IPMI session. Only while
    // no other thread uses the instance or the IPMI library.
    static void DestroyInstance();

    unsigned GetNICStatus(bool& on);
    // Also stores the BMC's IPv6 address and subnet bytes on the link.
    unsigned GetNICStatus17G(bool& on);
    // The stored address as eight groups of four lower-case hexadecimal digits; always 0.
    unsigned FormatNICIpv6Addr(std::string& text);
    unsigned GetNICPort(uint32_t& port);
    unsigned GetNICIpAddrLength(uint32_t& length);
    unsigned GetNICIpAddr(std::string& text);
    unsigned SetIPandPTMode(bool on);
    unsigned SetIPandPTMode17G(uint8_t state);
    unsigned SetTrovikIPAddr(const std::string& address);
    unsigned SetTrovikIPAddr17G(const std::string& address);
    unsigned SetHostIPAddr(const std::string& address);
    unsigned SetHostIPAddr17G(const std::string& address);
    unsigned SetIPSubnetAddr();
    unsigned SetIPSubnetAddr17G();
    unsigned SetVLANId();
    unsigned SetDataForOAuth();
    // The token's length; 0xC1 when the BMC has no token commands.
    unsigned GetOAuthTokenLength(uint16_t& length);
    // One piece of the token; empty when the request failed.
    std::string GetOAuthTokenChunk(uint16_t offset, uint16_t length);
    // A fresh bearer token, empty when none could be had. Never logged or kept.
    std::string GetOAuthToken();
    unsigned GetLockDownStatus(bool& locked);
    unsigned GetConnectedBMCType(int& kind);
    // The generation code, or the facade's status when the request did not complete.
    int GetSystemGeneration();
    bool IsBMCResponding();

    // -1 until a generation request completed.
    int GenerationCode() const { return m_generationCode; }
    int BMCType() const { return m_bmcType; }

    KPXUsbnicIPMIHelper(const KPXUsbnicIPMIHelper&) = delete;
    KPXUsbnicIPMIHelper& operator=(const KPXUsbnicIPMIHelper&) = delete;

private:
    explicit KPXUsbnicIPMIHelper(KVTIPMIInterfaceImpl* facade);
    ~KPXUsbnicIPMIHelper();

    // Sends the record; `status` receives the facade's status. The result convention above.
    unsigned Send(IPMIRequestRecord& record, bool secret, unsigned* status = nullptr);
    unsigned SendFixed(const char* name, std::initializer_list<uint8_t> bytes);
    unsigned SetAddressText(const char* name, uint8_t selector, const std::string& address,
                            bool trovikSelector);

    int m_generationCode = -1;
    std::array<uint8_t, 16> m_bmcAddress{};
    std::array<uint8_t, 4> m_subnet{};
    int m_bmcType = BMC_TYPE_UNKNOWN;
    KVTIPMIInterfaceImpl* m_facade = nullptr;

    static std::atomic<KPXUsbnicIPMIHelper*> s_instance;
};
