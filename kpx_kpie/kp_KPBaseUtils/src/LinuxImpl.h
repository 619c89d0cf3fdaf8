// The platform layer for Linux and VMware ESXi. It has no fields: its process-wide Zuno and USB
// values live in LinuxImpl.cpp. Every machine touch goes through kp's platform seams, so fixed
// system paths sit under the seam's root and commands reach the seam's runner.
#pragma once

#include "PlatformImpl.h"

class CLinuxImpl : public IPlatformImpl {
public:
    CLinuxImpl() = default;

    bool IsZunoInstalled() override;
    // Only the first of paired calls acts; true means it failed (no usable library at all).
    bool InstallZuno(uint64_t) override;
    // The last paired call removes what InstallZuno put in; true means the removal failed.
    bool UninstallZuno() override;
    // A name holding "/" is a path and must pass IsFileExistsAbs; symbols bind at once.
    void* LoadSharedLibrary(const std::string& path) override;
    void FreeSharedLibrary(void* handle) override;
    void* GetSharedLibrarySymbol(void* handle, const std::string& symbol) override;
    int ExecuteShellCommand(const std::string& command, bool, uint64_t) override;
    int ExecuteShellCommandInBackground(const std::string& command, bool, uint64_t) override;
    unsigned SleepSeconds(unsigned seconds) override;
    // The current folder followed by "/"; "/" alone when it cannot be read.
    std::string getCurrentWorkingDirectory() override;
    // The running executable's folder followed by "/"; the current folder when unknown.
    std::string getCurrentProcessDirectory() override;
    bool ChangeDirectory(const std::string& path) override;
    std::vector<std::string> ListDirectoryPaths(const std::string& path) override;
    std::vector<std::string> ListDirectory(const std::string& path) override;
    // getCurrentWorkingDirectory() + name, unchanged: a leading "/" stays below the folder.
    bool IsFileExists(const std::string& name) override;
    bool IsFileExistsAbs(const std::string& path) override;
    void* LoadZunoLibrary(const std::string& name) override;
    bool isUSBblocklisted() override;
    void unloadUSB() override;
    void* LoadSharedLibraryWithFlags(const std::string& path, int flags = 0) override;

protected:
    ~CLinuxImpl() = default;
    CLinuxImpl(const CLinuxImpl&) = default;
    CLinuxImpl& operator=(const CLinuxImpl&) = default;

private:
    bool IsXrtaZunoPresent();
    int RunZunoScript(const char* action);
    void RemoveUsbStorage();
};
