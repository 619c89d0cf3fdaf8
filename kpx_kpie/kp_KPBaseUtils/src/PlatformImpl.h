// The management-controller side's one place for operating-system services, as an interface
// with one process-wide instance, and one flat function per operation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Twenty operations in a fixed slot order; unnamed arguments are accepted and ignored. The
// object is never deleted, so it has no virtual destructor. Operations that use others call
// them through this interface, so a replaced operation takes effect everywhere.
class IPlatformImpl {
public:
    virtual bool IsZunoInstalled() = 0;
    virtual bool InstallZuno(uint64_t) = 0;
    virtual bool UninstallZuno() = 0;
    virtual void* LoadSharedLibrary(const std::string& path) = 0;
    virtual void FreeSharedLibrary(void* handle) = 0;
    virtual void* GetSharedLibrarySymbol(void* handle, const std::string& symbol) = 0;
    virtual int ExecuteShellCommand(const std::string& command, bool, uint64_t) = 0;
    virtual int ExecuteShellCommandInBackground(const std::string& command, bool, uint64_t) = 0;
    virtual unsigned SleepSeconds(unsigned seconds) = 0;
    virtual std::string getCurrentWorkingDirectory() = 0;
    virtual std::string getCurrentProcessDirectory() = 0;
    virtual bool ChangeDirectory(const std::string& path) = 0;
    virtual std::vector<std::string> ListDirectoryPaths(const std::string& path) = 0;
    virtual std::vector<std::string> ListDirectory(const std::string& path) = 0;
    virtual bool IsFileExists(const std::string& name) = 0;
    virtual bool IsFileExistsAbs(const std::string& path) = 0;
    virtual void* LoadZunoLibrary(const std::string& name) = 0;
    virtual bool isUSBblocklisted() = 0;
    virtual void unloadUSB() = 0;
    virtual void* LoadSharedLibraryWithFlags(const std::string& path, int flags = 0) = 0;

protected:
    IPlatformImpl() = default;
    ~IPlatformImpl() = default;
    IPlatformImpl(const IPlatformImpl&) = default;
    IPlatformImpl& operator=(const IPlatformImpl&) = default;
};

// The process-wide instance, a CLinuxImpl created on first use and kept for the process.
IPlatformImpl* GetPlatformImpl();

bool PlatformIsZunoInstalled();
bool PlatformInstallZuno(uint64_t);
bool PlatformUninstallZuno();
void* PlatformLoadSharedLibrary(const std::string& path);
void PlatformFreeSharedLibrary(void* handle);
void* PlatformGetSharedLibrarySymbol(void* handle, const std::string& symbol);
int PlatformExecuteShellCommand(const std::string& command, bool, uint64_t);
int PlatformExecuteShellCommandInBackground(const std::string& command, bool, uint64_t);
unsigned PlatformSleepSeconds(unsigned seconds);
std::string PlatformGetCurrentWorkingDirectory();
std::string PlatformGetCurrentProcessDirectory();
bool PlatformChangeDirectory(const std::string& path);
std::vector<std::string> PlatformListDirectoryPaths(const std::string& path);
std::vector<std::string> PlatformListDirectory(const std::string& path);
bool PlatformIsFileExists(const std::string& name);
bool PlatformIsFileExistsAbs(const std::string& path);
void* PlatformLoadZunoLibrary(const std::string& name);
bool PlatformIsUSBBlocklisted();
void PlatformUnloadUSB();
void* PlatformLoadSharedLibraryWithFlags(const std::string& path, int flags = 0);
