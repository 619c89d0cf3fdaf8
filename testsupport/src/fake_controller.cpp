/*
 * Lets tests script what the management-controller bindings answer. One process-wide Script,
 * guarded by g_mutex, holds an optional answer for each binding. A FakeController's chained
 * setters fill that Script, and the functions in namespace kp read it back. A binding whose answer
 * is missing records a non-fatal test failure through unscripted and returns a fallback. The
 * constructor and destructor both reset the Script and the shared brand record, so scripted
 * answers never carry over from one controller to the next.
 */
#include "fake_controller.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <utility>

#include "dirs.h"
#include "fd_io.h"
#include "logger.h"

namespace kp::test {
namespace {

// Every std::optional left empty means "not scripted", and the binding that reads it reports an
// unscripted call.
struct Script {
    // Set by the constructor and cleared when the destructor resets the whole Script; the
    // constructor checks it to catch a second FakeController.
    bool active = false;
    std::optional<SEBrandInfo> brand;
    std::function<void(std::string&)> rewrite;
    std::optional<bool> is_17g;
    std::optional<uint32_t> pm_details;
    std::optional<uint32_t> redfish_pm_details;
    std::optional<uint32_t> activation_flags;
    std::optional<std::string> activation_message;
    // What get_activation_rule_details keeps for get_activation_rule_msg, which releases it.
    std::optional<std::string> kept_message;
    std::optional<std::string> smbios_xml;
    // Incremented before the script is checked, so unscripted calls are counted too.
    int brand_calls = 0;
    int bmc_resets = 0;
};

// Guards g_script; every FakeController method and every binding below takes it.
std::mutex g_mutex;
Script g_script;

// ADD_FAILURE marks the running test as failed without returning from the caller, so the binding
// goes on to return its fallback.
void unscripted(const char* call) {
    ADD_FAILURE() << "unscripted controller call: " << call;
}

// The caller must hold g_mutex. Returns the scripted value if there is one, otherwise reports the
// call and returns fallback.
template <typename T>
T answer(const std::optional<T>& scripted, const char* call, T fallback) {
    if (scripted) return *scripted;
    unscripted(call);
    return fallback;
}

bool write_whole_file(const std::string& path, const std::string& bytes) {
    // O_TRUNC replaces any earlier content, and O_NOFOLLOW makes the open fail when the path is a
    // symbolic link.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    return fd.valid() && write_all(fd.get(), bytes);
}

}  // namespace

// The old Script is replaced before active is set, so nothing scripted earlier survives into this
// controller.
FakeController::FakeController() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_script.active) ADD_FAILURE() << "two FakeController objects at once";
    g_script = Script{};
    g_script.active = true;
    *SE_BRAND_INFO.lock() = SEBrandInfo{};
}

FakeController::~FakeController() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_script = Script{};
    *SE_BRAND_INFO.lock() = SEBrandInfo{};
}

// Scripts both parts that update_brand_details requires, so calls publish a default record and
// leave texts unchanged instead of failing the test.
FakeController& FakeController::no_controller() {
    brand(SEBrandInfo{});
    return rewriter([](std::string&) {});
}

FakeController& FakeController::brand(const SEBrandInfo& record) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_script.brand = record;
    return *this;
}

FakeController& FakeController::rewriter(std::function<void(std::string&)> rewrite) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_script.rewrite = std::move(rewrite);
    return *this;
}

FakeController& FakeController::is_17g(bool value) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_script.is_17g = value;
    return *this;
}

FakeController& FakeController::pm_details(uint32_t mask) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_script.pm_details = mask;
    return *this;
}

FakeController& FakeController::redfish_pm_details(uint32_t mask) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_script.redfish_pm_details = mask;
    return *this;
}

// When message is empty, get_activation_rule_msg keeps its text as it is, even though the flags
// are scripted.
FakeController& FakeController::activation(uint32_t flags, std::optional<std::string> message) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_script.activation_flags = flags;
    g_script.activation_message = std::move(message);
    return *this;
}

FakeController& FakeController::smbios_inventory(std::string xml) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_script.smbios_xml = std::move(xml);
    return *this;
}

int FakeController::brand_calls() const {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_script.brand_calls;
}

int FakeController::bmc_resets() const {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_script.bmc_resets;
}

void start_quiet_fuzzing_without_controller() {
    // If /dev/null cannot be opened, standard output is left as it was.
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    // Static, so the script stays active until the process exits and covers every fuzz input;
    // later calls only re-apply no_controller.
    static FakeController controller;
    controller.no_controller();
}

}  // namespace kp::test

// The bindings themselves, answering from the script.
namespace kp {

using test::answer;
using test::g_mutex;
using test::g_script;
using test::unscripted;

// Needs both a brand record and a rewriter. It publishes the record first, then runs the rewriter
// with the lock released, so a rewriter can call other locking functions without deadlocking on
// the non-recursive mutex.
void update_brand_details(std::string& text) noexcept {
    try {
        std::function<void(std::string&)> rewrite;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            ++g_script.brand_calls;
            if (!g_script.rewrite || !g_script.brand) {
                unscripted("update_brand_details");
                return;
            }
            *SE_BRAND_INFO.lock() = *g_script.brand;
            rewrite = g_script.rewrite;
        }
        rewrite(text);
    } catch (...) {
        unscripted("update_brand_details (the scripted rewriter threw)");
    }
}

bool get_is_system_17g() noexcept {
    std::lock_guard<std::mutex> lock(g_mutex);
    return answer(g_script.is_17g, "get_is_system_17g", false);
}

uint32_t get_pm_details() noexcept {
    std::lock_guard<std::mutex> lock(g_mutex);
    return answer(g_script.pm_details, "get_pm_details", 0u);
}

uint32_t get_redfish_pm_details() noexcept {
    std::lock_guard<std::mutex> lock(g_mutex);
    return answer(g_script.redfish_pm_details, "get_redfish_pm_details", 0u);
}

// The file goes under get_temp_dir(), or into the current directory when that is empty. A path
// already present, even as a symbolic link, answers true without the script being consulted or
// counted.
bool generate_smbios_inventory() noexcept {
    try {
        std::string dir = get_temp_dir();
        std::string path = dir.empty() ? "smbios_inv.xml" : join_path(dir, "smbios_inv.xml");
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) return true;  // an earlier run's file is reused
        std::string xml;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            if (!g_script.smbios_xml) {
                unscripted("generate_smbios_inventory");
                return false;
            }
            xml = *g_script.smbios_xml;
        }
        return test::write_whole_file(path, xml);
    } catch (...) {
        return false;
    }
}

// Never reports an unscripted call; it only counts resets for bmc_resets().
void send_bmc_reset_cmd() noexcept {
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_script.bmc_resets;
}

// For example, after activation(1, "x"), get_activation_rule_details returns 1 and the next call
// here sets "x". A further call leaves the text unchanged until details are asked for again.
void get_activation_rule_msg(std::string& text) noexcept {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_script.activation_flags) {
        unscripted("get_activation_rule_msg");
        return;
    }
    if (g_script.kept_message) text = *g_script.kept_message;
    g_script.kept_message.reset();
}

// Each call overwrites any kept message that was not yet handed out.
uint32_t get_activation_rule_details() noexcept {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_script.kept_message = g_script.activation_message;
    return answer(g_script.activation_flags, "get_activation_rule_details", 0u);
}

}  // namespace kp
