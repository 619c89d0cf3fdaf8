// The BMC's secure-update virtual disk: which family of operating system this is, where the disk
// is among the host's SCSI devices, its mount and the copy of one folder from it, and the udev
// rules and HAL daemon handling around the disk work.
//
// Every touch of the machine goes through kp's platform seam: device nodes, sysfs, release files,
// rule folders and "/vmfs/volumes" under kp::system_path, programs through kp::run_program or
// kp::run_program_capture (never a shell), pauses through kp::sleep_for.
//
// The object undoes what it changed on the host (rule files, the HAL daemon's stop, its mount
// point and the mount) when it goes, in the reverse order of making, whatever road got there.
// Once the run is asked to stop, its searches and tries give up and it changes nothing more.
#pragma once

#include <scsi/sg.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "FatVolumeLabel.h"
#include "undo_scope.h"

// Operating-system family of the secure-update code.
enum USBDeviceOSType : int32_t {
    OSTYPE_UNSET = -1,
    OSTYPE_REDHAT = 0,
    OSTYPE_SLES = 1,
    OSTYPE_XENSERVER = 4,
    OSTYPE_ELI = 5,
    OSTYPE_ESX = 6,
    OSTYPE_NEW_ELI = 9,
    OSTYPE_CENTOS = 12,
    OSTYPE_ESXI = 14,
};

// A SCSI generic device's address as the sg driver reports it, and the disk found there.
struct SGDeviceInfo {
    sg_scsi_id address{};
    std::string sdDevice;
};

// One rule file the install writes into each rule folder.
struct UdevRuleFile {
    std::string_view name;
    std::string_view content;
};

// The requester folder on the disk that this package reads.
inline constexpr std::string_view kPMRequesterFolder = "kob";
// The control file in that folder, which holds the permissions.
inline constexpr std::string_view kPMControlFileName = "KOBCtrl.xml";
inline constexpr std::string_view kSecureUpdateLabel = "SECUPD";

class USBDevice {
public:
    // Detects the family and whether the USB arbitrator leaves the disk to us.
    USBDevice();
    explicit USBDevice(int sgDriverMissingAtStart);
    // Undoes what it changed and did not undo yet: unmounts the disk it mounted, removes the
    // mount point it made, starts the HAL daemon it stopped, removes the rule files it wrote.
    ~USBDevice();
    USBDevice(const USBDevice&) = delete;
    USBDevice& operator=(const USBDevice&) = delete;

    // Sets osType once per object; false (and unset) without effective uid 0.
    bool getLinuxOSVer();

    bool isSGDriverLoaded();
    // Makes the volume labelled `label` available at GetMountPoint().
    bool getDevicePath();
    bool GetDeviceWithLabel(std::string& path);
    bool GetAllSGDevices();
    bool GetEmulatedSGDevices();
    bool GetSDDevices();
    // The FAT volume label of the device at `devicePath` (11 bytes up to a NUL); empty when
    // there is none.
    std::string ReadVolumeLabel(const std::string& devicePath);
    std::string GetMountPoint();
    // Unmounts and removes the mount point; false (both kept for a later try) when the unmount
    // fails, and on ESXi or with no mount point.
    bool UnmountDisk();
    bool CleanMountedPartition();
    // The first 512 bytes of the program's standard output, up to a zero byte.
    std::string executeCmd(const std::vector<std::string>& argv);
    // Mounts the disk, reads the requester folder's control file straight from the disk and
    // applies its permissions (within 60 attempts 2 s apart, which wait for the folder to show),
    // then copies the folder into `targetFolder` (as a folder of that name inside it) once and
    // unmounts. True when the folder was read and its control file, if it has one, applied,
    // whatever became of the copy. `sourcePath` gets the folder's path on the disk.
    static bool MountAndCopyPMFolder(std::string& sourcePath, const std::string& targetFolder);

    bool IsUsbArbitratorStopped();
    // prefix ("/dev/sg" when null) + the index in decimal or as the disk-name letters; "xxxx"
    // past the last letter name.
    static std::string MakeDeviceName(const char* prefix, int index, bool numeric);
    // The node opened read-only and non-blocking with its read cache; null when it did not open.
    static std::unique_ptr<DeviceNode> OpenDeviceNode(const std::string& path);

    // udev rules and the HAL daemon. The install registers the removal before it writes the
    // first file, and the HAL daemon's start before it stops it; the removal runs them.
    bool InstallUdevRules();
    bool UninstallUdevRules();
    bool CopyFile(std::string_view fileName, const std::string& directory);
    bool StartHalDaemon();
    bool StopHalDaemon();

    std::map<std::string, SGDeviceInfo> sgDeviceMap;
    std::vector<std::string> sgDevices;
    int sgDriverMissing = 0;
    std::string label;
    USBDeviceOSType osType = OSTYPE_UNSET;
    bool usable = true;
    bool halWasRunning = false;

private:
    void MatchDiskToSGDevices(const std::string& disk, int host, int channel, int id, int lun);
    bool ArbitratorRunning();
    // The six rule names removed from the rule folders and udev told to reload.
    void RemoveUdevRules();
    bool Unmount();

    // The private folder getDevicePath made to mount on (Linux families); empty when none.
    std::string mountPoint_;
    bool mounted_ = false;

    // Last, so that they run while everything they use is still there; in the order the changes
    // are made, so that they run in the reverse order.
    kp::UndoScope rulesUndo_;
    kp::UndoScope halUndo_;
    kp::UndoScope folderUndo_;
    kp::UndoScope mountUndo_;
};

// The two rule files, in the order they are named in the rule folders' removal.
std::array<UdevRuleFile, 2> CreateUdevRuleFiles();

namespace secureVexil {
bool RestartUdevRules();
bool IsHalDaemonRunning();
}  // namespace secureVexil
