#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "controller_bindings.h"

namespace kp::test {

// Scripted stand-in for the management-controller side, for tests and fuzz targets. Lives in
// its own library (controller_fake), so that a test of the real bindings never meets it.
//
// Only one FakeController exists at a time. A call whose answer was not scripted fails the
// running test (not the process) and then answers: update_brand_details leaves the text
// unchanged, get_is_system_17g false, get_pm_details and get_redfish_pm_details 0 (nothing
// allowed, no Trovik, BMC not ready), get_activation_rule_details 0, get_activation_rule_msg
// leaves the text unchanged, generate_smbios_inventory false with no file written.
// Thread-safe: actions call the bindings from worker threads.
class FakeController {
public:
    FakeController();
    ~FakeController();
    FakeController(const FakeController&) = delete;
    FakeController& operator=(const FakeController&) = delete;

    // A server without identity module: default record, texts left unchanged.
    FakeController& no_controller();
    // The record update_brand_details publishes, and the rewrite it applies to each text.
    FakeController& brand(const SEBrandInfo& record);
    FakeController& rewriter(std::function<void(std::string&)> rewrite);
    FakeController& is_17g(bool answer);
    FakeController& pm_details(uint32_t mask);
    FakeController& redfish_pm_details(uint32_t mask);
    // Flags of get_activation_rule_details, and the message it keeps for the next
    // get_activation_rule_msg, which hands it out once.
    FakeController& activation(uint32_t flags, std::optional<std::string> message = std::nullopt);
    // Content that generate_smbios_inventory places as "smbios_inv.xml" in get_temp_dir(). As
    // on the real side, a "smbios_inv.xml" already there is kept as it is and the call answers
    // true without looking at the script.
    FakeController& smbios_inventory(std::string xml);

    int brand_calls() const;
    int bmc_resets() const;
};

}  // namespace kp::test

namespace kp::test {

// Start of a fuzz target whose code reaches the controller: a controller-less machine that
// rewrites nothing, and standard output sent to /dev/null (readers report some bad values
// there, which would drown the fuzzer's own output).
void start_quiet_fuzzing_without_controller();

}  // namespace kp::test
