// The BMC's update permissions on servers before the 17th generation: the identity-module mode
// and names over IPMI, the requester's folder copied from the secure-update disk, and the
// permission bytes its control file sets.
//
// Process-wide and unguarded (one thread at a time): the permission bytes, the command context,
// the shared request record and the collector's IPMI facade. Destroying that facade ends every
// IPMI session of the process: never collect inside another IPMI bracket.
//
// The disk work undoes what it changed (rules, HAL daemon, mount, folders, the BMC's session)
// on every road, in the reverse order of making. Once the run is asked to stop no request is
// sent but the session's end and close, and no wait or try goes on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// What CollectPMDetails found.
struct PMDetails {
    int32_t status = 0;  // 0 details read, -1 error, 1 identity module in the default mode
    int32_t mode = 0;    // identity-module mode, SEBrandType 0 to 4
    std::optional<std::string> brandName;
    std::optional<std::string> defaultBrandName;
    std::optional<std::string> pmFolder;  // a private folder holding the copied "kob" folder
    std::optional<std::string> errorText;
    bool lockdown = false;
    std::optional<std::string> manufacturerName;
};

// The state ProcessCommand works on: the copied part of the last accepted answer, the
// requester and the BMC's secure-update handle.
struct PMCommandContext {
    int32_t count = 0;
    uint8_t data[256] = {};
    int32_t requester = 0;
    uint16_t handle = 0;
};

// The requester whose folder on the disk is "kob".
inline constexpr int32_t kPMRequesterKob = 7;

// Bits 0 to 3 from the permission bytes, after collecting with requester 7 (which applies the
// disk's control file); 255 when standard error could not be sent to /dev/null; 0 (nothing
// allowed) when the run was asked to stop before or during the collection.
uint32_t GetPMDetailsFlags();

// Fills a new record; 1 when the IPMI library failed, or a rebranded mode came with an empty
// brand name; 0 otherwise.
int32_t CollectPMDetails(int32_t requester, std::unique_ptr<PMDetails>& record);
// Sets the permission bytes from "<folder>/kob/KOBCtrl.xml"; a file that does not open
// changes nothing.
void ReadPMControlFile(const std::string& folder);
// The same reading from a file open at `fd`, to its end or to the last token the reading looks
// at, however far that is; 0, or the errno of a read that failed (the tokens read before it are
// applied).
int ApplyPMControlFile(int fd);
// The same reading over the file's bytes.
void ApplyPMControlText(const char* text, size_t size);
// The current permission bits 0 to 3.
uint32_t PMPermissionFlags();
// A fresh private folder into `target`, then the disk's copy into it; true when the folder was
// read and its control file applied (USBDevice::MountAndCopyPMFolder). Nothing once the run is
// asked to stop.
bool CopyPMFiles(std::string& source, std::string& target);
// One identity-module or secure-update request by code; 0 for success, -1 for an unknown code.
int32_t ProcessCommand(int32_t code, PMCommandContext& context);
bool InitPMDataIPMI();
int32_t GetPMMode(std::string& error);
bool GetPMBrandName(std::string& name, std::string& error);
bool GetPMDefaultBrandName(std::string& name, std::string& error);
std::string GetPMManufacturerName();

// Steps nothing calls.
int ReleasePMDataIPMI();
bool GetPMLockdownState();
std::unique_ptr<PMDetails> CreatePMDetails();
void FreePMDetails(PMDetails& record);
bool CopyPMImagesFromDisk(std::string& source, std::string& target);
void CutAtFirstBlank(std::string& text);
// Clears length + 1 bytes of `buffer` and copies at most `length` characters of `text`.
void CopyText(char* buffer, const char* text, size_t length);
