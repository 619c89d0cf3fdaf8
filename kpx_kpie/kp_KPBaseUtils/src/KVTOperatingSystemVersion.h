// Tells whether the management-controller side runs on VMware ESX, VMware ESXi or an ordinary
// Linux system. The type is detected once, when the object is created.
#pragma once

#include <cstdint>

#include "KVTString.h"

inline constexpr int OS_TYPE_LINUX = 0;
inline constexpr int OS_TYPE_ESX = 18;
inline constexpr int OS_TYPE_VMKERNEL = 19;

class KVTOperatingSystemVersion {
public:
    virtual ~KVTOperatingSystemVersion() = default;
    // The version numbers joined by ".", then "-" and the extra text.
    virtual KVTString GetVersionString() = 0;
    // Detects the type; always true.
    virtual bool Initialize() = 0;

    int GetType() const { return os_type_; }
    int GetValue1() const { return value1_; }
    int GetValue2() const { return value2_; }
    int GetValue3() const { return value3_; }

protected:
    KVTOperatingSystemVersion() = default;
    KVTOperatingSystemVersion(const KVTOperatingSystemVersion&) = default;
    KVTOperatingSystemVersion& operator=(const KVTOperatingSystemVersion&) = default;

    int os_type_ = OS_TYPE_LINUX;
    int value1_ = 0;
    int value2_ = 0;
    int value3_ = 0;
    KVTString name_;
};

class KVTLXOperatingSystemVersion : public KVTOperatingSystemVersion {
public:
    KVTLXOperatingSystemVersion() = default;

    KVTString GetVersionString() override;
    // OS_TYPE_ESX when the first line of "/etc/vmware-release" holds "VMware ESX";
    // OS_TYPE_VMKERNEL (over that) when the system name is "VMkernel" in any case.
    bool Initialize() override;
    // Sets the default version text to "6.5" and returns it.
    KVTString SetDefaultVersion();

private:
    int32_t version_[4] = {};
    KVTString extra_;
    KVTString default_version_;
};

// The holder owns the object it points to; null when there is none.
using KVTOSVersionHolder = KVTOperatingSystemVersion*;

// Fills an empty holder with a detected object; a filled holder is left as it is. Always true.
bool CreateOSVersion(KVTOSVersionHolder& holder);
// The type of the held object; OS_TYPE_LINUX for an empty holder.
int GetOSType(const KVTOSVersionHolder& holder);
// Forgets the object without deleting it.
void ResetOSVersionHolder(KVTOSVersionHolder& holder);
// Deletes the held object and empties the holder.
void DeleteOSVersionHolder(KVTOSVersionHolder& holder);
// The further values of the held object (0 for an empty holder), and the object itself.
int GetOSValue1(const KVTOSVersionHolder& holder);
int GetOSValue2(const KVTOSVersionHolder& holder);
int GetOSValue3(const KVTOSVersionHolder& holder);
KVTOperatingSystemVersion* GetOSVersionObject(const KVTOSVersionHolder& holder);
