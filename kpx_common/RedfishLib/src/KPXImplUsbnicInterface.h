// The host's end of the USB network link to the BMC: switches the BMC's USB NIC over IPMI, makes
// the host interface the kernel then creates usable (up, with a host address on the link), and
// reports the BMC's address and HTTPS port on it. On ESXi a host daemon configures the host
// side through a request file.
//
// The object that switched the link on switches it back off, and puts an interface that was
// there before it back as it found it (its flags, IPv4 address and mask): on disableInterface,
// and at the latest when it goes, on every road. Once the run is asked to stop nothing more is
// switched on or configured, and its waits give up.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class KPXUsbnicIPMIHelper;

class IKPXUsbnicInterface {
public:
    virtual ~IKPXUsbnicInterface() = default;
    // 0 when the link is usable; the BMC's address (dotted IPv4 or IPv6 text) and HTTPS port
    // are then set.
    virtual int enableInterface(std::string* address, uint32_t* port) = 0;
    // Switches the link off only when this object switched it on, and puts the host's interface
    // back as this object found it.
    virtual int disableInterface() = 0;
    virtual int getInterfaceStatus(bool* on) = 0;
    // As enableInterface, without changing whether this object counts as having switched on.
    virtual int forceEnableInterface(std::string* address, uint32_t* port) = 0;
    // Switches the link off whoever switched it on.
    virtual int forceDisableInterface() = 0;

protected:
    IKPXUsbnicInterface() = default;
    IKPXUsbnicInterface(const IKPXUsbnicInterface&) = default;
    IKPXUsbnicInterface& operator=(const IKPXUsbnicInterface&) = default;
};

class KPXImplUsbnicInterface : public IKPXUsbnicInterface {
public:
    // Asks the BMC's kind and the server generation; the object's kind is then 2 whatever the
    // answer: the Linux road asks again, the ESXi road keeps it.
    explicit KPXImplUsbnicInterface(KPXUsbnicIPMIHelper* ipmi);
    // Undoes what disableInterface was not called for: the host's interface put back, the link
    // switched off (without the pause after), as long as the IPMI channel is still there.
    ~KPXImplUsbnicInterface() override;
    KPXImplUsbnicInterface(const KPXImplUsbnicInterface&) = delete;
    KPXImplUsbnicInterface& operator=(const KPXImplUsbnicInterface&) = delete;

    int enableInterface(std::string* address, uint32_t* port) override;
    int disableInterface() override;
    int getInterfaceStatus(bool* on) override;
    int forceEnableInterface(std::string* address, uint32_t* port) override;
    int forceDisableInterface() override;

    // Shared by both roads.
    int queryNICStatus(bool& on);
    int getBMCAddress(std::string& text);
    int getNICPort(uint32_t& port);
    int setUsbnicState(bool on);
    int enableUsbnicIfNeeded(bool& on);
    // BMC 169.254.0.1 gives 169.254.0.2 (last octet 2 gives 5, 254 gives 253, 255 gives 254);
    // empty when the text is no IPv4 address.
    static std::string deriveHostIPv4Address(const std::string& bmcAddress);

    // Linux road.
    int enableUsbnicLinux(bool& on);
    int waitForInterface(bool& on);
    int findTrovikInterface(int socket, int& index);
    int getInterfaceIndex();
    int getInterfaceName();
    int configureHostInterface();
    int bringInterfaceUp();

    // ESXi road.
    int enableUsbnicESXi(bool& on);
    int enableUsbnicViaIPMIESXi(bool& on);
    int checkUsbnicESXi();

    // True from the moment this object asked to switch the link on until it switched it off:
    // the link is then this object's to switch back.
    bool enabledByThisObject() const { return m_enabledByThis; }
    // The link and the host's interface stay as they are now when this object goes: whoever
    // had the link before it answers for them.
    void leaveLinkAsItIs();
    int bmcType() const { return m_bmcType; }
    int interfaceIndex() const { return m_interfaceIndex; }
    const std::string& interfaceName() const { return m_interfaceName; }

private:
    // The host's interface as this object found it, before it first changed it.
    struct HostInterfaceBefore {
        std::string name;
        short flags = 0;
        std::optional<in_addr> address;  // none: the interface had no IPv4 address
        // The address's mask: setting an address gives it the mask of its class instead.
        std::optional<in_addr> netmask;
    };

    bool is17GTrovik() const;
    // Records the interface at m_interfaceIndex before its first change, unless it came with the
    // link this object switched on (it goes with the link).
    void rememberHostInterface();
    void restoreHostInterface();
    // `datagram` tells whether a datagram arrived (a failed receive ends the wait).
    int findTrovikInterface(int socket, int& index, bool& datagram);
    int enableRoad(bool& on);
    int finishEnable(int roadResult, std::string* address, uint32_t* port);

    KPXUsbnicIPMIHelper* m_ipmi;
    bool m_enabledByThis = false;
    int m_bmcType = 0;
    int m_interfaceIndex = 0;
    std::string m_interfaceName;
    // The host's interface indexes before the link was switched on: a link notification for one
    // of them is another NIC's, not the USB link's.
    std::vector<unsigned> m_indexesBeforeLink;
    std::optional<HostInterfaceBefore> m_hostBefore;
};

// Linux road, free operations.
// 1 up, 0 down, -1 failure.
int is_interface_up(const std::string& name);
// Brings the interface up with a netlink link request; 0 or -1.
int set_interface_up(const std::string& name);
// The BMC's IPv6 address with its last byte plus 1 (no carry), in compressed form; empty when
// the text is no IPv6 address.
std::string deriveHostIPv6Address(const std::string& bmcAddress);
int setHostIPv4Address(const std::string& name, const std::string& host);
int setIPtoUsbnic17G(const std::string& name, const std::string& host);
