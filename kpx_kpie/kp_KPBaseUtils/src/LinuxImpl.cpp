/*
 * Implements the Linux and ESXi platform operations: shared-library loading with a readability
 * test on paths, command runs through kp's shell runner, folder and file queries, a counted
 * install and removal of the Zuno library, and loading usb_storage on demand and unloading it
 * later. One function-local LinuxImplState holds the process-wide values shared by the
 * InstallZuno/UninstallZuno pair and the isUSBblocklisted/unloadUSB pair. unloadUSB clears the USB
 * values so the next check starts over, and ResetLinuxImplStateForTesting clears them all.
 */
#include "LinuxImpl.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <string_view>

#include "DebugLog.h"
#include "PlatformImpl_testing.h"
#include "platform.h"

namespace {

// zuno_use_count is InstallZuno calls minus UninstallZuno calls; zuno_was_installed records
// whether a library was found before the first install, so the last uninstall leaves it;
// usb_checked marks usb_blocklisted as a cached answer; usb_loaded_by_us tells unloadUSB whether
// this process put the module in.
struct LinuxImplState {
    int32_t zuno_use_count = 0;
    bool zuno_was_installed = false;
    bool usb_checked = false;
    bool usb_loaded_by_us = false;
    bool usb_blocklisted = false;
};

// Built on the first call and kept for the process; no lock guards its fields.
LinuxImplState& state() {
    static LinuxImplState s;
    return s;
}

constexpr size_t kPathBufferSize = 2048;
constexpr size_t kReleaseLineLimit = 1024;
// Up to 59 rmmod tries, with a one-second pause after each failed one.
constexpr int kRmmodAttempts = 59;
constexpr std::string_view kEsxiSystemName = "VMkernel";
constexpr std::string_view kZunoFolder = "/opt/vesk/kob64/lib/";
constexpr std::string_view kEsxiZunoFolder = "/scratch/opt/vesk/kob/lib/";
// Tried in this order; the first one that loads decides.
constexpr std::array<const char*, 2> kZunoLibraries = {"libzunipm.so", "libzunipm64.so"};
constexpr const char kZunoScript[] = "koblarmicinstall.sh";
constexpr std::string_view kVmwareRelease = "/etc/vmware-release";
constexpr std::array<const char*, 3> kEsxReleases = {"vmware esx server 3", "vmware esx 4.1",
                                                     "vmware esx 4"};
// grep exits 0 when usb_storage is built into the running kernel, so there is no module to load or
// remove.
constexpr const char kUsbBuiltinCheck[] =
    "grep -i 'usb[-_]storage.ko' /lib/modules/$(uname -r)/modules.builtin > /dev/null 2>&1";
constexpr const char kLsmodUsb[] = "lsmod | grep usb_storage  > /dev/null 2>&1";
constexpr const char kModprobeUsb[] = "modprobe usb_storage  > /dev/null 2>&1";
constexpr const char kRmmodUsb[] = "rmmod usb_storage  > /dev/null 2>&1";

// Each line names the caller's own source line.
void debug(std::string_view message, const char* file = __builtin_FILE(),
           int line = __builtin_LINE()) {
    DebugLog::Instance().Write(file, line, message);
}

bool succeeded(int status) { return status == 0; }

bool is_esxi() { return kp::system_name() == kEsxiSystemName; }

// The folder is chosen per system and then placed under kp's root by system_path.
std::string zuno_folder() { return kp::system_path(is_esxi() ? kEsxiZunoFolder : kZunoFolder); }

// Whether `path` could be opened for reading, asked without opening it: the names tested (a
// marker file in the start folder, a library path) may be links planted by anyone who can write
// there, and an open reaches the target, which may be a device that acts on being opened (a
// watchdog) or a FIFO whose waiting writer it releases. A socket never opens; for anything else
// the access rights decide, as they would for an open by this process.
bool could_open_for_reading(const std::string& path) {
    struct stat st {};
    // stat follows links, so a link is judged by its target; a missing name or a dangling link
    // fails here.
    if (::stat(path.c_str(), &st) != 0 || S_ISSOCK(st.st_mode)) return false;
    // AT_EACCESS tests with the effective user and group IDs, the ones an open would be checked
    // against.
    return ::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0;
}

bool file_test(const std::string& path) {
    bool exists = could_open_for_reading(path);
    debug("CLinuxImpl::IsFileExistsAbs() File name " + path +
          (exists ? " exist" : " doesnt exist"));
    return exists;
}

// First line of the ESX release file in lower case, at most kReleaseLineLimit characters.
std::string esx_release_line() {
    std::string path = kp::system_path(kVmwareRelease);
    // O_NONBLOCK keeps the open from waiting when a FIFO sits under the name; O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::string();
    std::string line(kReleaseLineLimit, '\0');
    // One read of at most kReleaseLineLimit bytes; a read error gives n < 0 and leaves the line
    // empty.
    ssize_t n = ::read(fd, line.data(), line.size());
    ::close(fd);
    line.resize(n > 0 ? static_cast<size_t>(n) : 0);
    // find returns npos when there is no newline, so min keeps all the text read.
    line.resize(std::min(line.size(), line.find('\n')));
    std::transform(line.begin(), line.end(), line.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return line;
}

// True on the old VMware ESX releases, which have no usb_storage to manage.
bool is_vmware_esx_release() {
    std::string line = esx_release_line();
    for (const char* release : kEsxReleases) {
        // Substring match on the lowered line: "vmware esx 4.1 update 2" matches the "vmware esx
        // 4.1" entry.
        if (line.find(release) != std::string::npos) {
            debug(std::string("CLinuxImpl::getLinuxOSVer() found ") + release);
            return true;
        }
    }
    debug("CLinuxImpl::getLinuxOSVer() release not recognised");
    return false;
}

// Lists the entries of `dir` other than "." and ".."; empty when it cannot be read.
std::vector<std::string> entry_names(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return names;
    // Entries come in whatever order the file system returns them; nothing sorts them.
    while (const dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(d);
    return names;
}

// True when usb_storage is loaded now; remembers when this process had to load it.
bool usb_storage_loaded() {
    // Already loaded: true without setting usb_loaded_by_us, so unloadUSB later leaves that module
    // alone.
    if (succeeded(kp::run_shell(kLsmodUsb))) return true;
    // The module counts as loaded only when modprobe succeeds and lsmod then lists it.
    if (!succeeded(kp::run_shell(kModprobeUsb)) || !succeeded(kp::run_shell(kLsmodUsb))) {
        return false;
    }
    state().usb_loaded_by_us = true;
    return true;
}

}  // namespace

bool CLinuxImpl::IsZunoInstalled() {
    // Only a test: the first library that loads is freed at once.
    const std::string folder = zuno_folder();
    for (const char* name : kZunoLibraries) {
        const std::string path = folder + name;
        debug("Load library using " + path);
        if (void* handle = LoadSharedLibrary(path)) {
            debug("CLinuxImpl::IsZunoInstalled() Zuno is installed");
            FreeSharedLibrary(handle);
            return true;
        }
    }
    return false;
}

bool CLinuxImpl::IsXrtaZunoPresent() {
    for (const char* name : kZunoLibraries) {
        // Bare names hold no "/", so LoadSharedLibrary skips the file test and the dynamic loader
        // searches its own paths.
        if (void* handle = LoadSharedLibrary(name)) {
            FreeSharedLibrary(handle);
            return true;
        }
    }
    return false;
}

// The script runs as a program with its argument, never through a shell.
int CLinuxImpl::RunZunoScript(const char* action) {
    // The script sits beside the executable, e.g. "/opt/kp/bin/" + kZunoScript; the child's exit
    // status is returned, 0 meaning success.
    return kp::run_program({getCurrentProcessDirectory() + kZunoScript, action});
}

bool CLinuxImpl::InstallZuno(uint64_t) {
    LinuxImplState& s = state();
    // The count rises first, so only the call that takes it from 0 to 1 acts; with two calls the
    // second sees 2 and returns false at once.
    if (++s.zuno_use_count != 1) return false;
    // Recorded so that the matching last UninstallZuno leaves a library that was there before.
    s.zuno_was_installed = IsZunoInstalled();
    if (s.zuno_was_installed) {
        debug("CLinuxImpl::InstallZuno() Zuno was already installed");
        return false;
    }
    if (succeeded(RunZunoScript("install"))) {
        debug("CLinuxImpl::InstallZuno() Zuno installed successfully");
        return false;
    }
    // A failed install still counts as success when a library reachable by the loader's own search
    // loads.
    if (IsXrtaZunoPresent()) {
        debug("CLinuxImpl::InstallZuno() install failed, using the XRTA Zuno library");
        return false;
    }
    debug("CLinuxImpl::InstallZuno() install failed and no Zuno library is present");
    return true;
}

bool CLinuxImpl::UninstallZuno() {
    LinuxImplState& s = state();
    // Only the call that brings the count back to 0 acts; earlier ones return false.
    if (--s.zuno_use_count != 0) return false;
    // A library present before the first install is left in place and reported as a success
    // (false).
    if (s.zuno_was_installed) {
        debug("CLinuxImpl::UninstallZuno() Zuno uninstalled successfully");
        return false;
    }
    bool failed = !succeeded(RunZunoScript("uninstall"));
    debug(failed ? "CLinuxImpl::UninstallZuno() uninstall failed"
                 : "CLinuxImpl::UninstallZuno() Zuno uninstalled successfully");
    return failed;
}

void* CLinuxImpl::LoadSharedLibrary(const std::string& path) {
    // An empty name would make the loader hand out the program itself.
    if (path.empty()) return nullptr;
    // A bare name skips the test and is resolved by the loader's search path; the test goes
    // through the virtual IsFileExistsAbs.
    if (path.find('/') != std::string::npos && !IsFileExistsAbs(path)) return nullptr;
    return ::dlopen(path.c_str(), RTLD_NOW);
}

void CLinuxImpl::FreeSharedLibrary(void* handle) {
    if (handle != nullptr) ::dlclose(handle);
}

void* CLinuxImpl::GetSharedLibrarySymbol(void* handle, const std::string& symbol) {
    if (handle == nullptr) return nullptr;
    return ::dlsym(handle, symbol.c_str());
}

int CLinuxImpl::ExecuteShellCommand(const std::string& command, bool, uint64_t) {
    return kp::run_shell(command);
}

int CLinuxImpl::ExecuteShellCommandInBackground(const std::string& command, bool, uint64_t) {
    // The shell puts the command in the background and returns at once, so the status is the
    // shell's, not the command's.
    return kp::run_shell(command + " &");
}

unsigned CLinuxImpl::SleepSeconds(unsigned seconds) {
    using std::chrono::ceil;
    // The time kp::sleep_for hands back is rounded up to whole seconds: 1.2 s left reports 2, so
    // any remainder reports at least 1.
    auto left = kp::sleep_for(std::chrono::seconds(seconds));
    return static_cast<unsigned>(ceil<std::chrono::seconds>(left).count());
}

std::string CLinuxImpl::getCurrentWorkingDirectory() {
    std::array<char, kPathBufferSize> buf{};
    // getcwd fails when the path needs more than the 2048-byte buffer or cannot be read; "/" is
    // returned then.
    if (::getcwd(buf.data(), buf.size()) == nullptr) return "/";
    return std::string(buf.data()) + "/";
}

std::string CLinuxImpl::getCurrentProcessDirectory() {
    std::optional<std::string> exe = kp::executable_path();
    // The executable path is used only when known, shorter than the buffer and holding a "/";
    // otherwise the current folder stands in.
    if (!exe || exe->size() >= kPathBufferSize || exe->find('/') == std::string::npos) {
        debug("CLinuxImpl::getCurrentProcessDirectory() failed via readlink");
        return getCurrentWorkingDirectory();
    }
    // Keeps everything through the last "/": "/opt/kp/bin/agent" gives "/opt/kp/bin/".
    return exe->substr(0, exe->rfind('/') + 1);
}

bool CLinuxImpl::ChangeDirectory(const std::string& path) {
    (void)::chdir(path.c_str());
    return true;
}

std::vector<std::string> CLinuxImpl::ListDirectoryPaths(const std::string& path) {
    // An empty path lists "."; every name is prefixed, so a file "a" in "." comes back as "./a".
    const std::string dir = path.empty() ? "." : path;
    std::vector<std::string> paths = entry_names(dir);
    for (std::string& p : paths) p = dir + "/" + p;
    return paths;
}

std::vector<std::string> CLinuxImpl::ListDirectory(const std::string& path) {
    return entry_names(path);
}

bool CLinuxImpl::IsFileExists(const std::string& name) {
    return file_test(getCurrentWorkingDirectory() + name);
}

bool CLinuxImpl::IsFileExistsAbs(const std::string& path) { return file_test(path); }

void* CLinuxImpl::LoadZunoLibrary(const std::string& name) {
    // The platform's Zuno folder first, then the bare name through the loader's search.
    if (void* handle = LoadSharedLibrary(zuno_folder() + name)) return handle;
    return LoadSharedLibrary(name);
}

bool CLinuxImpl::isUSBblocklisted() {
    debug(" CLinuxImpl::isUSBblocklisted Start");
    // ESXi and the old ESX releases answer false every time without checking or touching the
    // cached state.
    if (is_esxi() || is_vmware_esx_release()) return false;
    // Built into the kernel: false on each call, nothing cached.
    if (succeeded(kp::run_shell(kUsbBuiltinCheck))) return false;
    LinuxImplState& s = state();
    // The cached answer holds until unloadUSB clears usb_checked.
    if (s.usb_checked) {
        debug(" CLinuxImpl::isUSBblocklisted already checked");
        return s.usb_blocklisted;
    }
    // Blocklisted here means usb_storage was neither loaded nor loadable by modprobe and listed
    // afterwards.
    s.usb_blocklisted = !usb_storage_loaded();
    s.usb_checked = true;
    debug(" CLinuxImpl::isUSBblocklisted End");
    return s.usb_blocklisted;
}

void CLinuxImpl::RemoveUsbStorage() {
    // Stops at the first success; after the last failed try it returns with the module still
    // loaded and only the log telling so.
    for (int attempt = 0; attempt < kRmmodAttempts; ++attempt) {
        if (succeeded(kp::run_shell(kRmmodUsb))) {
            debug("CLinuxImpl::unloadUSB unloading usb module is successful.");
            return;
        }
        // An undo: a module still in use gets its pause even once the run is stopping.
        (void)kp::pause_while_undoing(std::chrono::seconds(1));
        debug("CLinuxImpl::unloadUSB unloading usb module is not successful.");
    }
}

void CLinuxImpl::unloadUSB() {
    debug(" CLinuxImpl::unloadUSB Start");
    LinuxImplState& s = state();
    if (s.usb_loaded_by_us) {
        debug(" CLinuxImpl::unloadUSB usb module need be unloaded");
        RemoveUsbStorage();
    } else {
        debug(" CLinuxImpl::unloadUSB is not required.");
    }
    debug(" CLinuxImpl::unloadUSB End");
    // Cleared whatever happened above, so the next isUSBblocklisted checks again and a second
    // unloadUSB removes nothing this process did not load.
    s.usb_checked = false;
    s.usb_loaded_by_us = false;
    s.usb_blocklisted = false;
}

void* CLinuxImpl::LoadSharedLibraryWithFlags(const std::string& path, int) {
    // Binding is always immediate, whatever the caller asks for.
    return LoadSharedLibrary(path);
}

// Assigns a fresh value-initialised state: count 0 and every flag false.
void ResetLinuxImplStateForTesting() { state() = LinuxImplState{}; }
