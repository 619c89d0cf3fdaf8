/*
 * Finds the secure-update USB disk, mounts it and copies its permission folder. On ESXi the disk
 * is found with esxcli rescans, an lsusb check for its USB id and a volume under /vmfs/volumes
 * whose name holds the label. Elsewhere the SCSI generic and sd nodes are scanned, each disk's FAT
 * volume label is read, and the matching disk is mounted read-only on a fresh folder made with
 * mkdtemp. getDevicePath arms an undo for the folder and one for the mount; UnmountDisk unmounts,
 * dismisses the mount undo and runs the folder undo. MountAndCopyPMFolder drives a run in order:
 * mount, apply the control file, copy the folder, unmount.
 */
#include "USBDevice.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "PMDetails.h"
#include "SecureUpdateDiag.h"
#include "TreeCopy.h"
#include "platform.h"
#include "stop_latch.h"

namespace {

using std::chrono::seconds;

// Attempts of the disk search in getDevicePath; on the mounting path each failed attempt pauses
// kSearchPause.
constexpr int kDeviceSearchAttempts = 60;
// Attempts to reach the control file, each failure followed by kCopyPause, so the waiting is about
// 60 × 2 s = 120 s at most.
constexpr int kCopyAttempts = 60;
// Rescans in CleanMountedPartition, each followed by a 2 s pause until the volume is gone.
constexpr int kCleanAttempts = 5;
constexpr seconds kSearchPause{1};
constexpr seconds kEsxiSettle{2};
constexpr seconds kCopyPause{2};
constexpr seconds kCleanPause{2};
// Names "/dev/sd" + a to zzz, as the kernel names disks.
constexpr int kLastLetterIndex = 18277;
// Numbered SCSI generic nodes tried when sysfs does not list them.
constexpr int kSGNodesTried = 4096;
// Capture limit for the commands run through executeCmd; the listing commands use kListingLimit.
constexpr size_t kCommandOutputLimit = 512;
// lsmod and ps list every module and process; the test reads all of it.
constexpr size_t kListingLimit = 1 << 20;

constexpr std::string_view kSysfsSG = "/sys/class/scsi_generic";
constexpr std::string_view kEsxiVolumes = "/vmfs/volumes/";
constexpr std::string_view kEsxiMountPoint = "/vmfs/volumes/SECUPD/";
// The disk's USB id as lsusb prints it, matched without regard to case.
constexpr std::string_view kSecupdUsbId = "0624:0250";
// A process line holding this name makes the device count as not usable.
constexpr std::string_view kArbitrator = "vmware-usbarbitrator";
// Read-only, and nothing on the disk may act as a program, device or set-id file.
constexpr std::string_view kMountOptions = "shortname=mixed,ro,nosuid,nodev,noexec";

// Only exit status 0 counts as success.
bool succeeded(int status) {
    return status == 0;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Both sides are lowered, so the id matches whatever case lsusb prints it in.
bool contains_ignoring_case(const std::string& text, std::string_view wanted) {
    return lower(text).find(lower(std::string(wanted))) != std::string::npos;
}

bool is_word_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// grep -w: `word` somewhere with no word character on either side.
bool contains_word(std::string_view text, std::string_view word) {
    // Every occurrence is tried, not only the first. In "sg_x sg" the first "sg" is followed by
    // '_' and fails, and the second stands alone and matches.
    for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
        const bool before = at == 0 || !is_word_char(text[at - 1]);
        const size_t end = at + word.size();
        const bool after = end == text.size() || !is_word_char(text[end]);
        if (before && after) return true;
    }
    return false;
}

// The entry names of a folder, without "." and ".."; nullopt when it cannot be listed.
std::optional<std::vector<std::string>> list_folder(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return std::nullopt;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
        std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

// `ls /vmfs/volumes/ | grep <label>`: a volume whose name holds the label.
bool esxi_volume_listed(const std::string& label) {
    // A substring match: any volume whose name contains the label counts, even a longer name.
    auto names = list_folder(kp::system_path(kEsxiVolumes));
    if (!names) return false;
    return std::any_of(names->begin(), names->end(), [&label](const std::string& name) {
        return name.find(label) != std::string::npos;
    });
}

bool esxcli_filesystem(const char* action) {
    // True when esxcli exits 0; the output is not read.
    return succeeded(kp::run_program({"esxcli", "storage", "filesystem", action}));
}

bool usb_disk_present() {
    kp::ShellOutput out = kp::run_program_capture({"lsusb"}, kListingLimit);
    // False both when lsusb fails and when its output lacks the id.
    return succeeded(out.status) && contains_ignoring_case(out.output, kSecupdUsbId);
}

// Turns an index into the kernel's letter suffix: 0 to 25 give one letter, 26 to 701 two, and 702
// onward three. For example, 27 becomes 27 - 26 = 1, so 'a' + 1/26 = 'a' and 'a' + 1%26 = 'b',
// giving "ab"; 702 gives "aaa" and 18277 gives "zzz".
std::string letters(int index) {
    std::string name;
    if (index >= 702) {
        index -= 702;
        name += static_cast<char>('a' + index / 676);
        index %= 676;
        name += static_cast<char>('a' + index / 26);
        name += static_cast<char>('a' + index % 26);
    } else if (index >= 26) {
        index -= 26;
        name += static_cast<char>('a' + index / 26);
        name += static_cast<char>('a' + index % 26);
    } else {
        name += static_cast<char>('a' + index);
    }
    return name;
}

}  // namespace

// getLinuxOSVer is called before ArbitratorRunning, which branches on osType; sgDriverMissing
// keeps its default here.
USBDevice::USBDevice() {
    getLinuxOSVer();
    usable = !ArbitratorRunning();
}

// Same as the default constructor, but sgDriverMissing is set from the caller, and nonzero means
// the sd disks are searched without sg nodes.
USBDevice::USBDevice(int sgDriverMissingAtStart) : sgDriverMissing(sgDriverMissingAtStart) {
    SECUPD_DIAG("USBDevice::USBDevice");
    getLinuxOSVer();
    usable = !ArbitratorRunning();
}

USBDevice::~USBDevice() {
    SECUPD_DIAG("USBDevice::~USBDevice");
}

// ps output searched in the program, as the process test of each VMware family.
bool USBDevice::ArbitratorRunning() {
    // On ESX, ps aux is scanned line by line; on ESXi, the whole ps output is searched without
    // regard to case. Any other osType gives false without running ps.
    bool running = false;
    if (osType == OSTYPE_ESX) {
        kp::ShellOutput out = kp::run_program_capture({"ps", "aux"}, kListingLimit);
        std::string_view rest = out.output;
        while (!running && !rest.empty()) {
            // A last line with no newline ends at the text's end; the clamped remove_prefix
            // empties rest, so the loop ends.
            const size_t end = std::min(rest.find('\n'), rest.size());
            std::string_view line = rest.substr(0, end);
            rest.remove_prefix(std::min(end + 1, rest.size()));
            // A line holding "grep" is passed over, since a grep searching for the name shows the
            // name itself.
            running = line.find(kArbitrator) != std::string_view::npos &&
                      line.find("grep") == std::string_view::npos;
        }
    } else if (osType == OSTYPE_ESXI) {
        kp::ShellOutput out = kp::run_program_capture({"ps"}, kListingLimit);
        running = contains_ignoring_case(out.output, kArbitrator);
    }
    if (running) SECUPD_DIAG("usbarbitrator serice is running.. please stop it");
    return running;
}

bool USBDevice::IsUsbArbitratorStopped() {
    getLinuxOSVer();
    return !ArbitratorRunning();
}

bool USBDevice::isSGDriverLoaded() {
    getLinuxOSVer();
    // On ESX or ESXi this is always false, so MountAndCopyPMFolder treats the sg driver as missing
    // there.
    if (osType == OSTYPE_ESX || osType == OSTYPE_ESXI) {
        SECUPD_DIAG("isSGDriverLoaded():ESX or ESXi Found");
        return false;
    }
    kp::ShellOutput out = kp::run_program_capture({"lsmod"}, kListingLimit);
    // lsmod's first column names the module.
    std::string_view rest = out.output;
    while (!rest.empty()) {
        const size_t end = std::min(rest.find('\n'), rest.size());
        // A line such as "sg 40960 0" matches, while "sg_foo" or "xsg" does not.
        if (contains_word(rest.substr(0, end), "sg")) return true;
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return false;
}

// Runs argv, logs the command line and its output, and returns the output up to its first NUL
// byte. The result is empty when the run reports status -1.
std::string USBDevice::executeCmd(const std::vector<std::string>& argv) {
    std::string shown;
    for (const auto& a : argv) shown += (shown.empty() ? "" : " ") + a;
    SECUPD_DIAG(shown);
    kp::ShellOutput out = kp::run_program_capture(argv, kCommandOutputLimit);
    if (out.status == -1) {
        SECUPD_DIAG("executeCmd : popen failed");
        return std::string();
    }
    std::string output = out.output.substr(0, std::min(out.output.find('\0'), out.output.size()));
    SECUPD_DIAG(output);
    return output;
}

// A null prefix falls back to "/dev/sg". With numeric set, the index is appended as digits, so
// "/dev/sg" and 3 give "/dev/sg3". Otherwise the letter suffix is used, and an index outside 0 to
// 18277 gives "xxxx".
std::string USBDevice::MakeDeviceName(const char* prefix, int index, bool numeric) {
    std::string name = prefix != nullptr ? prefix : "/dev/sg";
    if (numeric) return name + std::to_string(index);
    if (index < 0 || index > kLastLetterIndex) return name + "xxxx";
    return name + letters(index);
}

std::unique_ptr<DeviceNode> USBDevice::OpenDeviceNode(const std::string& path) {
    return DeviceNode::Open(path);
}

// Fills sgDevices from the sysfs entry names when that folder exists, otherwise by probing
// /dev/sg0 to /dev/sg4095 and keeping each node that opens. False only when the sysfs folder
// exists but cannot be listed.
bool USBDevice::GetAllSGDevices() {
    SECUPD_DIAG("USBDevice::GetAllSGDevices Start");
    sgDevices.clear();
    const std::string sysfs = kp::system_path(kSysfsSG);
    struct stat st {};
    if (::stat(sysfs.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        SECUPD_DIAG("USBDevice::GetAllSGDevices sysfs_sg_dir exists");
        auto names = list_folder(sysfs);
        if (!names) return false;
        // A sysfs entry "sg2" becomes the node "/dev/sg2", passed through system_path.
        for (const auto& name : *names) sgDevices.push_back(kp::system_path("/dev/" + name));
    } else {
        for (int i = 0; i < kSGNodesTried; ++i) {
            const std::string node = kp::system_path(MakeDeviceName("/dev/sg", i, true));
            const int fd = kp::scsi_open(node);
            if (fd < 0) continue;
            kp::scsi_close(fd);
            sgDevices.push_back(node);
        }
    }
    SECUPD_DIAG("USBDevice::GetAllSGDevices Start");
    return true;
}

// Keeps in sgDeviceMap each sg node that reports an emulated host and gives its SCSI address, with
// the disk left empty for GetSDDevices to fill. True when at least one node was kept.
bool USBDevice::GetEmulatedSGDevices() {
    bool stored = false;
    for (const auto& path : sgDevices) {
        const int fd = kp::scsi_open(path);
        if (fd < 0) continue;
        int emulated = 0;
        sg_scsi_id id{};
        if (kp::scsi_emulated_host(fd, emulated) == 0 && emulated != 0 &&
            kp::scsi_get_scsi_id(fd, id) == 0) {
            sgDeviceMap[path] = SGDeviceInfo{id, std::string()};
            stored = true;
        }
        kp::scsi_close(fd);
    }
    return stored;
}

void USBDevice::MatchDiskToSGDevices(const std::string& disk, int host, int channel, int id,
                                     int lun) {
    // Every entry with the same host, channel, id and lun gets the disk, so several entries can
    // end up with one disk.
    for (auto& [path, info] : sgDeviceMap) {
        const sg_scsi_id& a = info.address;
        if (a.host_no == host && a.channel == channel && a.scsi_id == id && a.lun == lun)
            info.sdDevice = disk;
    }
}

// Probes all 18278 names from /dev/sda to /dev/sdzzz. A disk that answers both queries is either
// added under its own path (sg driver missing) or attached to the sg entry with the same address.
// True when any disk answered.
bool USBDevice::GetSDDevices() {
    bool answered = false;
    for (int i = 0; i <= kLastLetterIndex; ++i) {
        const std::string disk = kp::system_path(MakeDeviceName("/dev/sd", i, false));
        const int fd = kp::scsi_open(disk);
        if (fd < 0) continue;
        kp::ScsiIdLun idLun;
        int host = 0;
        if (kp::scsi_get_id_lun(fd, idLun) == 0 && kp::scsi_get_bus_number(fd, host) == 0) {
            answered = true;
            if (sgDriverMissing != 0) {
                SGDeviceInfo info;
                info.sdDevice = disk;
                sgDeviceMap[disk] = info;
            } else {
                // The address is unpacked from dev_id as id in bits 0 to 7, lun in 8 to 15 and
                // channel in 16 to 23. For example, 0x00020100 gives channel 2, lun 1 and id 0.
                const int d = idLun.dev_id;
                MatchDiskToSGDevices(disk, host, (d >> 16) & 0xFF, d & 0xFF, (d >> 8) & 0xFF);
            }
        }
        kp::scsi_close(fd);
    }
    return answered;
}

std::string USBDevice::ReadVolumeLabel(const std::string& devicePath) {
    std::unique_ptr<DeviceNode> node = OpenDeviceNode(devicePath);
    // Empty when the node cannot be opened; otherwise the label ReadFatVolumeLabel finds in the
    // node's cache().
    if (!node) return std::string();
    return ReadFatVolumeLabel(node->cache());
}

bool USBDevice::GetDeviceWithLabel(std::string& path) {
    SECUPD_DIAG("USBDevice::GetDeviceWithLabel Start");
    // Each search starts afresh: a disk that went away must not be matched from an old one.
    sgDeviceMap.clear();
    // With the sg driver missing, the map is filled by GetSDDevices alone, keyed by disk path.
    if (sgDriverMissing == 0) {
        if (!GetAllSGDevices()) {
            SECUPD_DIAG("USBDevice::GetAllSGDevices failed");
            return false;
        }
        if (!GetEmulatedSGDevices()) {
            SECUPD_DIAG("USBDevice::GetEmulatedSGDevices failed");
            return false;
        }
    }
    if (!GetSDDevices()) {
        SECUPD_DIAG("USBDevice::GetSDDevices failed");
        return false;
    }
    bool found = false;
    for (const auto& [key, info] : sgDeviceMap) {
        // An sg device with no disk behind it has nothing to read.
        if (info.sdDevice.empty()) continue;
        std::string candidate = info.sdDevice;
        SECUPD_DIAG(candidate);
        std::string name = ReadVolumeLabel(candidate);
        if (name.empty()) {
            // When the whole disk shows no label, its first partition is tried: "/dev/sdb" becomes
            // "/dev/sdb1".
            candidate += "1";
            name = ReadVolumeLabel(candidate);
        }
        SECUPD_DIAG(name);
        // A prefix match: the label read only has to start with label, so trailing characters
        // after it still match. The first match in map order wins.
        if (!name.empty() && name.compare(0, label.size(), label) == 0) {
            path = candidate;
            SECUPD_DIAG("USBDevice::GetDeviceWithLabel -> found a device");
            SECUPD_DIAG(path);
            found = true;
            break;
        }
    }
    SECUPD_DIAG("USBDevice::GetDeviceWithLabel :End");
    return found;
}

std::string USBDevice::GetMountPoint() {
    // On ESXi the volume's fixed path is used; otherwise it is the folder made by getDevicePath,
    // empty before that.
    if (osType == OSTYPE_ESXI) return kp::system_path(kEsxiMountPoint);
    return mountPoint_;
}

bool USBDevice::getDevicePath() {
    getLinuxOSVer();
    if (osType == OSTYPE_ESXI) {
        // On ESXi nothing is mounted here. Each attempt rescans, and once lsusb shows the disk,
        // automounts, rescans again and waits 2 s before looking for the volume.
        for (int attempt = 0; attempt < kDeviceSearchAttempts; ++attempt) {
            if (kp::stop_requested()) return false;
            esxcli_filesystem("rescan");
            if (!usb_disk_present()) continue;
            esxcli_filesystem("automount");
            esxcli_filesystem("rescan");
            kp::sleep_for(kEsxiSettle);
            if (esxi_volume_listed(label)) return true;
            SECUPD_DIAG("getDevicePath: Device Not Found and Trying to Find again");
        }
        return false;
    }
    if (mountPoint_.empty()) {
        if (kp::stop_requested()) return false;
        // A fresh private folder: a fixed name in the shared temporary folder could be
        // anybody's, or a link to anywhere.
        std::string folder = kp::system_path("/tmp/SECUPD.XXXXXX");
        // mkdtemp replaces the XXXXXX in folder's own buffer and creates the folder with
        // owner-only access.
        if (::mkdtemp(folder.data()) == nullptr) {
            SECUPD_DIAG("mkdir Mount directory Failed.");
            return false;
        }
        mountPoint_ = folder;
        // A folder with the disk still mounted on it stays: removing it would fail anyway.
        folderUndo_.arm([this] {
            if (mounted_) return;
            ::rmdir(mountPoint_.c_str());
            mountPoint_.clear();
        });
        SECUPD_DIAG("mkdtemp " + mountPoint_);
    }
    for (int attempt = 0; attempt < kDeviceSearchAttempts; ++attempt) {
        // Each attempt searches all disks again; a disk found but failing to mount costs one
        // attempt and a pause.
        if (kp::stop_requested()) return false;
        std::string disk;
        if (!GetDeviceWithLabel(disk)) {
            SECUPD_DIAG("GetDevice Failed. Re-trying");
            kp::sleep_for(kSearchPause);
            continue;
        }
        const std::vector<std::string> mount = {
            "mount", "-t", "vfat", "-o", std::string(kMountOptions), disk, mountPoint_};
        SECUPD_DIAG("mount -t vfat -o " + std::string(kMountOptions) + " " + disk + " " +
                    mountPoint_);
        if (succeeded(kp::run_program(mount))) {
            // mounted_ is set before the mount undo is armed, so the folder undo leaves the folder
            // while the disk is on it.
            mounted_ = true;
            mountUndo_.arm([this] { Unmount(); });
            return true;
        }
        SECUPD_DIAG("Mount Failed. Re-trying");
        kp::sleep_for(kSearchPause);
    }
    return false;
}

bool USBDevice::Unmount() {
    SECUPD_DIAG("umount " + mountPoint_);
    // mounted_ stays true when umount fails, so the folder undo then keeps the folder.
    if (!succeeded(kp::run_program({"umount", mountPoint_}))) {
        SECUPD_DIAG("UnMount Failed.");
        return false;
    }
    mounted_ = false;
    return true;
}

bool USBDevice::UnmountDisk() {
    // Returns false at once on ESXi, where the volume is not mounted here, or when no folder was
    // made.
    if (osType == OSTYPE_ESXI || mountPoint_.empty()) return false;
    if (!Unmount()) return false;
    // The mount undo is dismissed because the unmount is already done; the folder undo then
    // removes the folder and clears mountPoint_.
    mountUndo_.dismiss();
    folderUndo_.run();
    return true;
}

bool USBDevice::CleanMountedPartition() {
    getLinuxOSVer();
    bool removed = false;
    if (osType == OSTYPE_ESXI) {
        // Only ESXi is handled: up to 5 rescans until no volume name holds label, with a 2 s pause
        // after each rescan that fails or still finds the volume. Elsewhere the result is false at
        // once.
        for (int attempt = 0; attempt < kCleanAttempts && !removed; ++attempt) {
            SECUPD_DIAG("Trying to rescan to remove stale SECUPD link");
            if (!esxcli_filesystem("rescan")) {
                SECUPD_DIAG("Rescan Failed.");
            } else {
                SECUPD_DIAG("Trying to find device after rescan");
                if (!esxi_volume_listed(label)) {
                    SECUPD_DIAG("Device Removed, Quitting");
                    removed = true;
                    break;
                }
            }
            kp::pause_while_undoing(kCleanPause);
        }
    }
    SECUPD_DIAG("Leaving CleanMountedPartition");
    return removed;
}

bool USBDevice::MountAndCopyPMFolder(std::string& sourcePath, const std::string& targetFolder) {
    // All mounting is done by this local USBDevice, so the object this is called on is not used.
    USBDevice disk;
    // 1 means the sd disks are searched directly, without sg nodes.
    disk.sgDriverMissing = disk.isSGDriverLoaded() ? 0 : 1;
    disk.label = std::string(kSecureUpdateLabel);
    if (!disk.getDevicePath()) {
        std::fprintf(stderr, "Unable to mount SECUPD\n");
        return false;
    }
    // sourcePath is set even before the folder is known to exist, and the caller sees it after a
    // failed copy too.
    sourcePath = disk.GetMountPoint() + "/" + std::string(kPMRequesterFolder);
    std::fprintf(stderr, "DEBUG: copy command copy %s into %s \n", sourcePath.c_str(),
                 targetFolder.c_str());
    // The control file first, read from the disk itself and applied at once, so that its
    // verdict depends neither on the other entries nor on room in the temporary folder. The
    // attempts wait for the folder to show on the disk.
    bool reached = false;
    for (int attempt = 0; attempt < kCopyAttempts && !kp::stop_requested(); ++attempt) {
        // Read from the file itself to the last token its reader looks at, with no cut at a
        // size: its reader skips any number of blanks before a token, so a "NO" may come late.
        kp::UniqueFd control;
        int error = OpenFileIn(sourcePath, kPMControlFileName, control);
        // When the folder opens but holds no regular control file, error stays 0 and the folder
        // counts as reached with nothing applied. Only a folder that cannot be opened, or an apply
        // failure, is retried.
        if (error == 0 && control.valid()) error = ApplyPMControlFile(control.get());
        if (error == 0) {
            reached = true;
            break;
        }
        std::fprintf(stderr, "Waiting for PM mount %d\n", error);
        kp::sleep_for(kCopyPause);
    }
    // Once the folder was read, a failure here is an entry's own (nested too deep, unreadable, no
    // room left) and would only fail again. The copy keeps the control file too, for whoever
    // reads the folder; its verdict is in already. A run asked to stop copies nothing more.
    if (reached && kp::stop_requested()) reached = false;
    if (reached) {
        // Copy errors are reported only and do not change the result; the folder copy skips the
        // control file already copied, so both land in the same target folder.
        int error = CopyFileInto(sourcePath, targetFolder, kPMRequesterFolder, kPMControlFileName);
        if (error != 0)
            std::fprintf(stderr, "DEBUG: the control file of %s was not copied: %d\n",
                         sourcePath.c_str(), error);
        error = CopyFolderInto(sourcePath, targetFolder, kPMRequesterFolder, kPMControlFileName);
        if (error != 0)
            std::fprintf(stderr, "DEBUG: the rest of %s was not copied: %d\n", sourcePath.c_str(),
                         error);
    }
    // Reached on every path after a successful mount, whatever the copies did.
    disk.UnmountDisk();
    // True only when the folder was reached and no stop was requested before the copy, during it,
    // or after it.
    return reached && !kp::stop_requested();
}
