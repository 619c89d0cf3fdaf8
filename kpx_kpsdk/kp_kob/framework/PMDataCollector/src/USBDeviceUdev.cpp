// The udev rules that keep the host's device manager away from the secure-update disk while it
// is read, and the HAL daemon on SUSE hosts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "SecureUpdateDiag.h"
#include "USBDevice.h"
#include "fd_io.h"
#include "platform.h"
#include "stop_latch.h"

namespace {

constexpr std::string_view kVeskRulesName = "00-secupd-vesk.rules";
constexpr std::string_view kUsbRulesName = "98-secupdusb.rules";

constexpr std::string_view kVeskRules =
    "KERNEL==\"sd*\", ATTRS{model}==\"SECUPD\", OPTIONS+=\"last_rule\"\n"
    "KERNEL==\"sd*\", ATTRS{model}==\"VXL001\", OPTIONS+=\"last_rule\"\n"
    "KERNEL==\"sd*\", ATTRS{model}==\"VXL002\", OPTIONS+=\"last_rule\"\n"
    "KERNEL==\"sd*\", ATTRS{model}==\"VXL021\", OPTIONS+=\"last_rule\"\n"
    "KERNEL==\"sd*\", ATTRS{model}==\"VXL022\", OPTIONS+=\"last_rule\"\n"
    "KERNEL==\"sd*\", ATTRS{model}==\"VXL101\", OPTIONS+=\"last_rule\"\n"
    "KERNEL==\"sd*\", ATTRS{model}==\"VXL102\", OPTIONS+=\"last_rule\"\n";

constexpr std::string_view kUsbRules =
    "KERNEL==\"sd*\", ENV{UDISKS_PRESENTATION_NOPOLICY}=\"1\"\n"
    "SUBSYSTEMS==\"usb\", ENV{UDISKS_AUTO}=\"0\", ENV{UDISKS_IGNORE}=\"1\"\n"
    "KERNEL==\"sd*\", ENV{UDISKS_IGNORE}=\"1\"\n"
    "\n";

static_assert(kVeskRules.size() == 420);
static_assert(kUsbRules.size() == 156);

constexpr std::array<std::string_view, 3> kRuleFolders = {
    "/etc/udev/rules.d/", "/lib/udev/rules.d/", "/run/udev/rules.d/"};

constexpr std::string_view kUdevadm = "/sbin/udevadm";
constexpr std::string_view kUdevcontrol = "/sbin/udevcontrol";
constexpr std::string_view kHalDaemon = "/etc/init.d/haldaemon";
constexpr size_t kHalStatusLimit = 1024;
// Attempts at a fresh temporary name in a rule folder.
constexpr int kTemporaryNameAttempts = 16;

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string_view content_of(std::string_view fileName) {
    for (const UdevRuleFile& f : CreateUdevRuleFiles())
        if (f.name == fileName) return f.content;
    return {};
}

// A new file in `directory` that nobody else can have planted: O_EXCL with O_NOFOLLOW under a
// name not in use.
kp::UniqueFd create_temporary(const std::string& directory, std::string_view fileName,
                              std::string& name) {
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
        static std::atomic<unsigned> counter{0};
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        name = directory + "." + std::string(fileName) + "." + std::to_string(::getpid()) + "." +
               std::to_string(now) + "." + std::to_string(counter++);
        kp::UniqueFd fd(
            ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
        if (fd.valid() || errno != EEXIST) return fd;
    }
    return kp::UniqueFd();
}

bool hal_daemon(const char* action, std::string_view done, std::string_view failed) {
    if (kp::run_program({std::string(kHalDaemon), action}) != 0) {
        SECUPD_DIAG(failed);
        return false;
    }
    SECUPD_DIAG(done);
    return true;
}

}  // namespace

std::array<UdevRuleFile, 2> CreateUdevRuleFiles() {
    return {UdevRuleFile{kVeskRulesName, kVeskRules}, UdevRuleFile{kUsbRulesName, kUsbRules}};
}

// Written in place under a temporary name and renamed over the final one, so a link planted at
// the final name is replaced rather than followed.
bool USBDevice::CopyFile(std::string_view fileName, const std::string& directory) {
    if (!exists(directory)) {
        SECUPD_DIAG(directory);
        SECUPD_DIAG(" Path does not exists to copy udev file");
        return false;
    }
    const std::string target = directory + std::string(fileName);
    SECUPD_DIAG("write " + target);
    std::string temporary;
    kp::UniqueFd fd = create_temporary(directory, fileName, temporary);
    if (!fd.valid()) {
        SECUPD_DIAG("CopyFile fdi file failed");
        return false;
    }
    // The mode asked at creation is cut by the umask.
    const bool written = ::fchmod(fd.get(), 0755) == 0 &&
                         kp::write_all(fd.get(), content_of(fileName)) && ::fsync(fd.get()) == 0;
    fd.reset();
    if (!written || ::rename(temporary.c_str(), target.c_str()) != 0) {
        ::unlink(temporary.c_str());
        SECUPD_DIAG("Change file permission to 755");
        return false;
    }
    return true;
}

// Each change registers its undo before it is made, so that whatever part of the install
// happened is undone; once the run is asked to stop, nothing more is installed.
bool USBDevice::InstallUdevRules() {
    getLinuxOSVer();
    if (!rulesUndo_.armed()) rulesUndo_.arm([this] { RemoveUdevRules(); });
    for (std::string_view folder : kRuleFolders) {
        if (kp::stop_requested()) return false;
        const std::string directory = kp::system_path(folder);
        CopyFile(kUsbRulesName, directory);
        CopyFile(kVeskRulesName, directory);
    }
    const bool reloaded = secureVexil::RestartUdevRules();
    if (osType == OSTYPE_SLES) {
        if (kp::stop_requested()) return false;
        if (secureVexil::IsHalDaemonRunning()) {
            halWasRunning = true;
            // A stop that failed may still have stopped it: it is started again either way.
            halUndo_.arm([this] { StartHalDaemon(); });
            if (!StopHalDaemon()) {
                SECUPD_DIAG("Udev rule not successfully Installed");
                return false;
            }
            SECUPD_DIAG("Udev rule successfully Installed");
            return true;
        }
        halWasRunning = false;
    }
    SECUPD_DIAG(reloaded ? "Udev rule successfully Installed"
                         : "Udev rule not successfully Installed");
    return reloaded;
}

// In the reverse order of the install: the HAL daemon this object stopped is started, then the
// rules go. The six names go even without an install: an earlier run may have left them.
bool USBDevice::UninstallUdevRules() {
    getLinuxOSVer();
    halUndo_.run();
    rulesUndo_.dismiss();
    RemoveUdevRules();
    return true;
}

void USBDevice::RemoveUdevRules() {
    const std::array<std::string_view, 6> files = {
        "/etc/udev/rules.d/00-secupd-vesk.rules", "/etc/udev/rules.d/98-secupdusb.rules",
        "/lib/udev/rules.d/98-secupdusb.rules",   "/lib/udev/rules.d/00-secupd-vesk.rules",
        "/run/udev/rules.d/98-secupdusb.rules",   "/run/udev/rules.d/00-secupd-vesk.rules"};
    for (std::string_view file : files) ::unlink(kp::system_path(file).c_str());
    secureVexil::RestartUdevRules();
    SECUPD_DIAG("Udev  successfully Uninstalled");
}

bool USBDevice::StartHalDaemon() {
    return hal_daemon("start", "started haldaemon", "failed to start the haldaemon");
}

bool USBDevice::StopHalDaemon() {
    return hal_daemon("stop", "stopped haldaemon", "failed to stop the haldaemon");
}

namespace secureVexil {

bool RestartUdevRules() {
    SECUPD_DIAG("secureVexil::RestartUdevRules()");
    std::vector<std::string> command;
    if (exists(kp::system_path(kUdevadm))) {
        command = {std::string(kUdevadm), "control", "--reload-rules"};
    } else if (exists(kp::system_path(kUdevcontrol))) {
        command = {std::string(kUdevcontrol), "reload_rules"};
    }
    std::string shown;
    for (const auto& a : command) shown += (shown.empty() ? "" : " ") + a;
    SECUPD_DIAG(shown);
    if (command.empty()) return true;
    if (kp::run_program(command) != 0) {
        SECUPD_DIAG("failed RestartUdevRules");
        return false;
    }
    SECUPD_DIAG("RestartUdevRules restarted ");
    return true;
}

bool IsHalDaemonRunning() {
    SECUPD_DIAG("Inside secureVexil::IsHalDaemonRunning");
    if (::access(kp::system_path(kHalDaemon).c_str(), X_OK) != 0) return false;
    kp::ShellOutput out =
        kp::run_program_capture({std::string(kHalDaemon), "status"}, kHalStatusLimit);
    if (out.status == -1 || out.output.empty()) return false;
    if (out.output.find("running") == std::string::npos) return false;
    SECUPD_DIAG("haldaemon is running");
    return true;
}

}  // namespace secureVexil
