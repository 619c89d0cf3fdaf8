#include "PMDetails.h"

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <utility>

#include "IPMIRequestRecord.h"
#include "KVTIPMIInterfaceImpl.h"
#include "PMDetails_testing.h"
#include "USBDevice.h"
#include "file_tree.h"
#include "platform.h"
#include "stop_latch.h"
#include "undo_scope.h"

namespace {

KVTIPMIInterfaceImpl* g_collector = nullptr;
IPMISessionSettings g_settings{60, 5, 5, 50, 0, 0};
PMCommandContext g_context;
// Every request but the lockdown query goes through this one record.
IPMIRequestRecord g_record{};

constexpr uint32_t kExpectedResponseBytes = 32;
constexpr size_t kCompletionCode = 2;
constexpr size_t kBusyByte = 4;
constexpr uint8_t kBusy = 2;
constexpr int kMaxPolls = 9;
constexpr std::chrono::seconds kPollPause{2};
constexpr const char kDashLine[] = "\n----------------------------------\n";
constexpr const char kShortDashLine[] = "\n---------------------------------\n";
constexpr const char kCommandFailed[] = "IPMI Command failed";

enum Code : int32_t {
    kGetPMStatus = 0,
    kBrandName = 1,
    kDefaultBrandName = 2,
    kGetPMData = 3,
    kEndSecureUpdate = 4,
    kLockdownState = 6,
};

uint8_t low(uint16_t v) {
    return static_cast<uint8_t>(v & 0xFFU);
}
uint8_t high(uint16_t v) {
    return static_cast<uint8_t>(v >> 8);
}

void fill(IPMIRequestRecord& record, std::initializer_list<uint8_t> bytes,
          IPMISessionSettings* settings = nullptr) {
    record = IPMIRequestRecord{};
    record.settings = settings;
    record.requestLength = static_cast<uint32_t>(bytes.size());
    record.responseLength = kExpectedResponseBytes;
    std::copy(bytes.begin(), bytes.end(), record.request);
}

// A request that undoes: the end and close of the secure-update session, and the status polls
// of the end. It goes out whether or not the run is stopping.
unsigned send_undo(IPMIRequestRecord& record) {
    if (g_collector == nullptr) return IPMI_STATUS_INVALID_PARAMETER;
    return g_collector->IPMIRequest(&record);
}

// Any other request: none goes out once the run is asked to stop.
unsigned send(IPMIRequestRecord& record) {
    if (kp::stop_requested()) return IPMI_STATUS_DEVICE_ERROR;
    return send_undo(record);
}

uint8_t code_of(const IPMIRequestRecord& record) {
    return record.response[kCompletionCode];
}

size_t received(const IPMIRequestRecord& record) {
    return std::min<size_t>(record.responseLength, kIPMIMaxResponseBytes);
}

void dump_response(const IPMIRequestRecord& record) {
    for (size_t i = 0; i < received(record); ++i) std::fprintf(stderr, " 0x%x", record.response[i]);
}

void dump_request(const IPMIRequestRecord& record) {
    for (size_t i = 0; i < record.requestLength && i < kIPMIMaxRequestBytes; ++i)
        std::fprintf(stderr, " 0x%x", record.request[i]);
}

// A request that did not go through is never a success: its completion code, else 1.
int32_t failed(const IPMIRequestRecord& record) {
    return code_of(record) != 0 ? code_of(record) : 1;
}

void report_failure(int32_t code, int32_t result) {
    std::fprintf(stderr, "In ProcessCommand: IPMI command: %d failed: status: %ld", code,
                 static_cast<long>(result));
}

// The answer from response byte `from` on, as far as it was received and fits the context.
void copy_answer(PMCommandContext& context, const IPMIRequestRecord& record, size_t from) {
    const size_t have = received(record);
    const size_t count = have > from ? std::min(have - from, sizeof context.data) : 0;
    std::memcpy(context.data, record.response + from, count);
    context.count = static_cast<int32_t>(count);
}

bool accepted_code(uint8_t code) {
    return code == 0 || code == kBusy;
}

int32_t pm_status(PMCommandContext& context) {
    fill(g_record, {0x30, 0xA9, 0x12, 0x00, 0x00, 0x00});
    const unsigned status = send(g_record);
    int32_t result = 0;
    bool copied = false;
    if (status != IPMI_STATUS_SUCCESS) {
        result = failed(g_record);
    } else if (g_record.responseLength != kExpectedResponseBytes) {
        result = 1;
    } else {
        result = code_of(g_record);
        if (accepted_code(code_of(g_record))) {
            copy_answer(context, g_record, 4);
            copied = true;
        }
    }
    std::fprintf(stderr, "\n------GET_PM_STATUS status = [0x%x] and Response ------\n",
                 static_cast<unsigned>(result));
    dump_response(g_record);
    std::fprintf(stderr, "%s", kDashLine);
    if (!copied) report_failure(kGetPMStatus, result);
    return result;
}

int32_t name_query(int32_t code, uint8_t selector, PMCommandContext& context) {
    fill(g_record, {0x30, 0xA9, selector, 0x00, 0x00, 0x00});
    const unsigned status = send(g_record);
    const int32_t result = status != IPMI_STATUS_SUCCESS ? failed(g_record) : code_of(g_record);
    if (status == IPMI_STATUS_SUCCESS && accepted_code(code_of(g_record))) {
        copy_answer(context, g_record, 5);
    } else {
        report_failure(code, result);
    }
    return result;
}

bool busy(unsigned status, const IPMIRequestRecord& record) {
    return status == kBusy || record.response[kBusyByte] == kBusy;
}

// Status polls for the request `command` until the BMC is no longer busy; the last poll's
// status. `keep_handle` false takes the handle from each poll that carries one. `request` names
// the polled request in the answer's title. The polls of a request that undoes (`undo`) go on
// whatever the stop latch says; the others give up once it is set, as a failed request.
unsigned poll_status(uint8_t command, PMCommandContext& context, IPMISessionSettings* settings,
                     const char* request, const char* dash_line, bool keep_handle, bool undo) {
    unsigned status = IPMI_STATUS_SUCCESS;
    for (int poll = 0; poll < kMaxPolls; ++poll) {
        if (!undo && kp::stop_requested()) return IPMI_STATUS_DEVICE_ERROR;
        // A BMC busy with the end is still given its time, within the undo's budget.
        if (undo)
            kp::pause_while_undoing(kPollPause);
        else
            kp::sleep_for(kPollPause);
        fill(g_record,
             {0x30, 0xA2, 0x0A, low(context.handle), high(context.handle), command, 0x00, 0x00},
             settings);
        std::fprintf(stderr, "\n------ GET_VEXIL_STATUS request------\n");
        dump_request(g_record);
        std::fprintf(stderr, "%s", dash_line);
        status = undo ? send_undo(g_record) : send(g_record);
        std::fprintf(stderr, "\n------ GET_VEXIL_STATUS for %s response retCode : %d------\n",
                     request, static_cast<int>(status));
        dump_response(g_record);
        std::fprintf(stderr, "%s", dash_line);
        // A busy answer may be too short to carry a handle; only one that does replaces it.
        if (!keep_handle && status == IPMI_STATUS_SUCCESS && g_record.responseLength >= 5)
            context.handle =
                static_cast<uint16_t>(g_record.response[3] | (g_record.response[4] << 8));
        if (status != kBusy && code_of(g_record) != kBusy) break;
    }
    return status;
}

// `session` is set when the BMC accepted the begin (at once or busy with it): from then on its
// session may be open, and ending it is the undo. It is cleared again when a poll says the begin
// failed.
int32_t get_pm_data(PMCommandContext& context, bool& session) {
    session = false;
    if (kp::stop_requested()) return 1;
    USBDevice host;
    const uint8_t esxi = host.osType == OSTYPE_ESXI ? 1 : 0;
    fill(g_record, {0x30, 0xA2, 0x21, 0xFA, 0x00, static_cast<uint8_t>(context.requester), 0xFF,
                    0xFF, 0x00, 0x00, 0x00, esxi});
    const unsigned status = send(g_record);
    std::fprintf(stderr, "\n------ GET_PM_DATA response retCode : %d------\n",
                 static_cast<int>(status));
    dump_response(g_record);
    std::fprintf(stderr, "%s", kDashLine);
    context.handle = static_cast<uint16_t>(g_record.response[5] | (g_record.response[6] << 8));
    if (busy(status, g_record)) {
        session = true;
        const unsigned last =
            poll_status(0x21, context, nullptr, "GET_VEXIL_STATUS", kDashLine, false, false);
        const int32_t result = last != IPMI_STATUS_SUCCESS ? failed(g_record) : code_of(g_record);
        // Polls that gave up on a busy BMC (at their end, or at a stop) leave the session to
        // the BMC, which may still open it.
        if (last == IPMI_STATUS_SUCCESS && !accepted_code(code_of(g_record))) session = false;
        report_failure(kGetPMData, result);
        return result;
    }
    const int32_t result = status != IPMI_STATUS_SUCCESS ? failed(g_record) : code_of(g_record);
    if (status == IPMI_STATUS_SUCCESS && accepted_code(code_of(g_record))) {
        session = true;
        copy_answer(context, g_record, 0);
    } else {
        report_failure(kGetPMData, result);
    }
    return result;
}

// The undo of the begin: sent on every road, a stopping run included.
int32_t end_secure_update(PMCommandContext& context) {
    const uint8_t h = low(context.handle);
    const uint8_t H = high(context.handle);
    fill(g_record, {0x30, 0xA2, 0x23, h, H, 0x00, 0x00, 0x00, 0x00}, &g_settings);
    const unsigned status = send_undo(g_record);
    std::fprintf(stderr, "\n------ END_SECURE_UPDATE response retCode : %d------\n",
                 static_cast<int>(status));
    dump_response(g_record);
    std::fprintf(stderr, "%s", kDashLine);
    if (busy(status, g_record)) {
        poll_status(0x23, context, &g_settings, "END_SECURE_UPDATE", kShortDashLine, true, true);
    }
    std::fprintf(stderr, "DEBUG:ZUNIPMOEMVexilEndSecureUpdate vexilhandle:0x%x 0x%x Status:%ld\n",
                 h, H, static_cast<long>(code_of(g_record)));
    fill(g_record, {0x30, 0xA2, 0x01, h, H, 0x00, 0x00});
    send_undo(g_record);
    std::fprintf(stderr, "\n------ END_VEXIL SESSION response retCode : %d------\n",
                 static_cast<int>(status));
    dump_response(g_record);
    std::fprintf(stderr, "%s", kDashLine);
    std::fprintf(stderr, "DEBUG:EndSession Status:%ld\n", static_cast<long>(code_of(g_record)));
    return 0;
}

int32_t lockdown_state() {
    IPMIRequestRecord record{};
    fill(record, {0x30, 0xD0, 0x01, 0x29, 0x08, 0x00, 0x00, 0x00});
    const unsigned status = send(record);
    return status == IPMI_STATUS_SUCCESS && code_of(record) == 0 && record.response[10] != 0 ? 1
                                                                                             : 0;
}

bool name_of(int32_t code, std::string& name, std::string& error) {
    const int32_t result = ProcessCommand(code, g_context);
    const auto count =
        static_cast<size_t>(std::clamp<int32_t>(g_context.count, 0, sizeof g_context.data));
    const auto* text = reinterpret_cast<const char*>(g_context.data);
    const size_t length = strnlen(text, count);
    if (result == 0 && length > 0) {
        name.assign(text, length);
        return true;
    }
    name.clear();
    error = kCommandFailed;
    return false;
}

// The BMC's secure-update session and its disk, from the moment the BMC accepted the begin:
// ended and closed when the scope ends, on every road, and on ESXi the disk's volume rescanned
// away after.
class SecureUpdateSession {
public:
    explicit SecureUpdateSession(USBDevice& device) : device_(device) {}
    SecureUpdateSession(const SecureUpdateSession&) = delete;
    SecureUpdateSession& operator=(const SecureUpdateSession&) = delete;

    // The begin; true when the disk is exposed.
    bool begin() {
        bool session = false;
        const int32_t result = get_pm_data(g_context, session);
        if (session) {
            end_.arm([this] {
                end_secure_update(g_context);
                device_.label = std::string(kSecureUpdateLabel);
                device_.CleanMountedPartition();
            });
        }
        return result == 0;
    }

private:
    USBDevice& device_;
    kp::UndoScope end_;
};

// The disk work around one USBDevice: rules in, the disk exposed, the folder copied, then in
// the reverse order an unfinished copy removed, the session ended, the rules out again (when the
// device goes), on every road. Once the run is asked to stop nothing more is begun and nothing
// counts as copied.
bool disk_work(USBDevice& device, std::string& source, std::string& target, std::string& error) {
    if (kp::stop_requested()) return false;
    device.getLinuxOSVer();
    device.InstallUdevRules();
    SecureUpdateSession session(device);
    if (!session.begin()) {
        error = kCommandFailed;
        return false;
    }
    kp::UndoScope copy([&target] {
        if (target.empty()) return;
        kp::remove_tree(target);
        target.clear();
    });
    const bool copied = CopyPMFiles(source, target) && !kp::stop_requested();
    if (copied) {
        copy.dismiss();
    } else {
        std::fprintf(stderr, "Error during copy PM files\n");
    }
    return copied;
}

void set_error(PMDetails& record, const std::string& error) {
    if (!error.empty()) record.errorText = error;
}

// Steps for modes 1 to 4 before the disk; the collection's result.
int32_t names_for_mode(int32_t mode, PMDetails& record, std::string& error) {
    std::string name;
    if (mode == 1) {
        record.status = 0;
        record.mode = 1;
        if (GetPMDefaultBrandName(name, error)) {
            if (!name.empty()) record.defaultBrandName = name;
        } else {
            record.status = -1;
            set_error(record, error);
            std::fprintf(stderr, "unable to get default brand name\n");
        }
        return 0;
    }
    const int32_t failed_mode = mode == 4 ? 4 : 1;
    if (!GetPMBrandName(name, error)) {
        record.status = -1;
        record.mode = failed_mode;
        set_error(record, error);
        std::fprintf(stderr, "unable to get brand name\n");
        return 0;
    }
    int32_t result = 0;
    if (!name.empty()) {
        record.brandName = name;
    } else {
        std::fprintf(stderr, "brandname is null or empty\n");
        result = 1;
    }
    if (GetPMDefaultBrandName(name, error)) {
        if (!name.empty()) record.defaultBrandName = name;
        record.status = 0;
        record.mode = mode;
    } else {
        record.status = -1;
        record.mode = failed_mode;
        set_error(record, error);
        std::fprintf(stderr, "unable to retrieve default brand name\n");
    }
    return result;
}

void disk_for_mode(int32_t mode, PMDetails& record) {
    std::string error;
    std::string source;
    std::string target;
    bool copied = false;
    {
        USBDevice device;
        if (!device.usable) {
            std::fprintf(stderr, "USB arbitrator service is running. Please stop it.\n");
        } else {
            copied = disk_work(device, source, target, error);
        }
    }
    if (copied && !target.empty()) {
        record.pmFolder = target;
        return;
    }
    if (mode == 3) {
        record.mode = 2;
        std::fprintf(stderr,
                     "Making StringRebrand Eventhough it is completed rebrand because we could not "
                     "able to get PM images from Trovik\n");
    }
    if (!error.empty()) {
        record.errorText = error;
        std::fprintf(stderr, "Error %s\n", error.c_str());
    }
    std::fprintf(stderr, "unable to retrieve pm data\n");
}

}  // namespace

int32_t ProcessCommand(int32_t code, PMCommandContext& context) {
    bool session = false;
    switch (code) {
        case kGetPMStatus:
            return pm_status(context);
        case kBrandName:
            return name_query(kBrandName, 0x14, context);
        case kDefaultBrandName:
            return name_query(kDefaultBrandName, 0x13, context);
        case kGetPMData:
            return get_pm_data(context, session);
        case kEndSecureUpdate:
            return end_secure_update(context);
        case kLockdownState:
            return lockdown_state();
        default:
            return -1;
    }
}

bool InitPMDataIPMI() {
    if (g_collector == nullptr) g_collector = new (std::nothrow) KVTIPMIInterfaceImpl();
    if (g_collector != nullptr && g_collector->Initialize(&g_settings) == IPMI_STATUS_SUCCESS)
        return true;
    std::fprintf(stderr, "KVT IPMI Intialization Failed\n");
    return false;
}

int ReleasePMDataIPMI() {
    if (g_collector != nullptr) {
        g_collector->Release();
        delete g_collector;
        g_collector = nullptr;
    }
    return 1;
}

int32_t GetPMMode(std::string& error) {
    const int32_t result = ProcessCommand(kGetPMStatus, g_context);
    int32_t mode = -1;
    if (result == 0) {
        mode = static_cast<int8_t>(g_context.data[1]);
    } else if (result == 1 || result == 3 || result == 0xC1 || result == 0xC3) {
        mode = 0;
    } else if (result != 5) {
        error = kCommandFailed;
    }
    std::fprintf(stderr, "pmStatus = [%d]\n", mode);
    return mode;
}

bool GetPMBrandName(std::string& name, std::string& error) {
    return name_of(kBrandName, name, error);
}

bool GetPMDefaultBrandName(std::string& name, std::string& error) {
    return name_of(kDefaultBrandName, name, error);
}

std::string GetPMManufacturerName() {
    return std::string();
}

bool GetPMLockdownState() {
    return ProcessCommand(kLockdownState, g_context) != 0;
}

int32_t CollectPMDetails(int32_t requester, std::unique_ptr<PMDetails>& record) {
    g_context = PMCommandContext{};
    g_context.requester = requester;
    record = std::make_unique<PMDetails>();
    if (!InitPMDataIPMI()) {
        record->status = -1;
        record->mode = 1;
        record->errorText = "KVT IPMI Library Initialization failed";
        return 1;
    }
    std::string error;
    const int32_t mode = GetPMMode(error);
    record->lockdown = ProcessCommand(kLockdownState, g_context) != 0;
    int32_t result = 0;
    if (mode == 0) {
        record->status = 1;
        record->mode = 0;
        std::fprintf(stderr, "unable to retrieve pm data\n");
    } else if (mode >= 1 && mode <= 4) {
        result = names_for_mode(mode, *record, error);
        disk_for_mode(mode, *record);
        if (mode != 1) {
            const std::string maker = GetPMManufacturerName();
            std::fprintf(stderr, "Getting manufacturername %s %llu \n", maker.c_str(),
                         static_cast<unsigned long long>(maker.size()));
            record->manufacturerName = maker;
        }
    } else {
        record->status = -1;
        record->mode = 0;
        if (!error.empty()) {
            record->errorText = error;
            result = 1;
        }
        std::fprintf(stderr, "IPMI command error. Setting PM mode to DEFAULT\n");
        std::fprintf(stderr, "unable to retrieve pm data\n");
    }
    ReleasePMDataIPMI();
    return result;
}

bool CopyPMFiles(std::string& source, std::string& target) {
    // A run asked to stop (the signal may have come while the BMC answered the begin) begins
    // no copy.
    if (kp::stop_requested()) return false;
    // A fresh private folder: nothing left by an earlier run, or by anybody else, is read.
    target = kp::system_path("/tmp/vesk_kob.XXXXXX");
    if (::mkdtemp(target.data()) == nullptr) {
        std::fprintf(stderr, "DEBUG: command mkdtemp %s rc:%d\n", target.c_str(), -1);
        target.clear();
        return false;
    }
    std::fprintf(stderr, "DEBUG: command mkdtemp %s rc:%d\n", target.c_str(), 0);
    return USBDevice::MountAndCopyPMFolder(source, target);
}

bool CopyPMImagesFromDisk(std::string& source, std::string& target) {
    USBDevice device;
    std::string error;
    return device.usable && disk_work(device, source, target, error);
}

// A run asked to stop, before or during the collection, is granted nothing: what was read while
// it stopped is no verdict, and the starting permissions would allow everything.
uint32_t GetPMDetailsFlags() {
    if (kp::stop_requested()) return 0;
    if (!kp::silence_stderr()) return 255;
    std::unique_ptr<PMDetails> record;
    // The disk's control file was applied as it was read from the disk; the copy is not needed.
    CollectPMDetails(kPMRequesterKob, record);
    if (record && record->pmFolder) kp::remove_tree(*record->pmFolder);
    if (kp::stop_requested()) return 0;
    return PMPermissionFlags();
}

std::unique_ptr<PMDetails> CreatePMDetails() {
    auto record = std::make_unique<PMDetails>();
    record->status = 0;
    record->mode = 1;
    return record;
}

void FreePMDetails(PMDetails& record) {
    record.brandName.reset();
    record.pmFolder.reset();
    record.errorText.reset();
}

void CutAtFirstBlank(std::string& text) {
    const size_t blank = text.find(' ');
    if (blank != std::string::npos) text.resize(blank);
}

void CopyText(char* buffer, const char* text, size_t length) {
    if (buffer == nullptr) return;
    std::memset(buffer, 0, length + 1);
    if (text != nullptr) std::memcpy(buffer, text, strnlen(text, length));
}

void ResetPMDetailsForTesting() {
    delete g_collector;
    g_collector = nullptr;
    KVTIPMISessionHandler::DestroyInstance();
    g_context = PMCommandContext{};
    g_record = IPMIRequestRecord{};
    ResetPMPermissionsForTesting();
}
