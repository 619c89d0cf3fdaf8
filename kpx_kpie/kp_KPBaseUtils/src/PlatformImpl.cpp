/*
 * Keeps the process-wide platform object and forwards each flat Platform* function to it with its
 * arguments and result unchanged. GetPlatformImpl returns the test replacement when one is set and
 * otherwise the CLinuxImpl made on first use. Each forwarding function looks the object up on
 * every call, so a replacement set while the program runs applies from the next call on.
 */
#include "PlatformImpl.h"

#include "LinuxImpl.h"
#include "PlatformImpl_testing.h"

namespace {

// Created on first use and never deleted; no lock, callers use the layer from one thread.
IPlatformImpl* own_impl() {
    static IPlatformImpl* impl = new CLinuxImpl();
    return impl;
}

// Returned by reference so SetPlatformImplForTesting can assign it; null means no replacement is
// set.
IPlatformImpl*& replacement() {
    static IPlatformImpl* impl = nullptr;
    return impl;
}

}  // namespace

IPlatformImpl* GetPlatformImpl() {
    IPlatformImpl* r = replacement();
    // The own instance is created only when no replacement is set at the moment of the call.
    return r != nullptr ? r : own_impl();
}

IPlatformImpl* SetPlatformImplForTesting(IPlatformImpl* impl) {
    // Read through GetPlatformImpl, so with no replacement set it returns the own CLinuxImpl, not
    // null; handing that back later sets it as the replacement, which acts the same as null.
    IPlatformImpl* previous = GetPlatformImpl();
    replacement() = impl;
    return previous;
}

bool PlatformIsZunoInstalled() { return GetPlatformImpl()->IsZunoInstalled(); }
bool PlatformInstallZuno(uint64_t value) { return GetPlatformImpl()->InstallZuno(value); }
bool PlatformUninstallZuno() { return GetPlatformImpl()->UninstallZuno(); }
void* PlatformLoadSharedLibrary(const std::string& path) {
    return GetPlatformImpl()->LoadSharedLibrary(path);
}
void PlatformFreeSharedLibrary(void* handle) { GetPlatformImpl()->FreeSharedLibrary(handle); }
void* PlatformGetSharedLibrarySymbol(void* handle, const std::string& symbol) {
    return GetPlatformImpl()->GetSharedLibrarySymbol(handle, symbol);
}
int PlatformExecuteShellCommand(const std::string& command, bool wait, uint64_t timeout) {
    return GetPlatformImpl()->ExecuteShellCommand(command, wait, timeout);
}
int PlatformExecuteShellCommandInBackground(const std::string& command, bool wait,
                                            uint64_t timeout) {
    return GetPlatformImpl()->ExecuteShellCommandInBackground(command, wait, timeout);
}
unsigned PlatformSleepSeconds(unsigned seconds) { return GetPlatformImpl()->SleepSeconds(seconds); }
std::string PlatformGetCurrentWorkingDirectory() {
    return GetPlatformImpl()->getCurrentWorkingDirectory();
}
std::string PlatformGetCurrentProcessDirectory() {
    return GetPlatformImpl()->getCurrentProcessDirectory();
}
bool PlatformChangeDirectory(const std::string& path) {
    return GetPlatformImpl()->ChangeDirectory(path);
}
std::vector<std::string> PlatformListDirectoryPaths(const std::string& path) {
    return GetPlatformImpl()->ListDirectoryPaths(path);
}
std::vector<std::string> PlatformListDirectory(const std::string& path) {
    return GetPlatformImpl()->ListDirectory(path);
}
bool PlatformIsFileExists(const std::string& name) { return GetPlatformImpl()->IsFileExists(name); }
bool PlatformIsFileExistsAbs(const std::string& path) {
    return GetPlatformImpl()->IsFileExistsAbs(path);
}
void* PlatformLoadZunoLibrary(const std::string& name) {
    return GetPlatformImpl()->LoadZunoLibrary(name);
}
bool PlatformIsUSBBlocklisted() { return GetPlatformImpl()->isUSBblocklisted(); }
void PlatformUnloadUSB() { GetPlatformImpl()->unloadUSB(); }
void* PlatformLoadSharedLibraryWithFlags(const std::string& path, int flags) {
    return GetPlatformImpl()->LoadSharedLibraryWithFlags(path, flags);
}
