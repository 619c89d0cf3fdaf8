// Everything the update side may call on the management-controller side. Nothing else crosses,
// and no exception does: every function here is noexcept.
#pragma once

#include <cstdint>
#include <string>

#include "guarded.h"

namespace kp {

// Identity-module state of the server; 0 to 4 equal the BMC's identity-module status.
enum class SEBrandType : uint8_t {
    SEBTDefault = 0,
    SEBTDebrand = 1,
    SEBTStringRebrand = 2,
    SEBTCompleteRebrand = 3,
    SEBTVeskbrand = 4,
    SEBTUnAvailable = 5,
};

enum class SEBrandInfoStatus : uint8_t {
    SEBISAvailable = 0,
    SEBISUnavailable = 1,
    SEBISIPMISubSystemFailure = 2,
};

// The process-wide brand and lockdown record, filled once by update_brand_details.
struct SEBrandInfo {
    bool is_initialized = false;
    SEBrandInfoStatus brand_info_status = SEBrandInfoStatus::SEBISUnavailable;
    SEBrandType branding_type = SEBrandType::SEBTDefault;
    std::string manufacturer_name;
    std::string system_id;
    std::string product_name;
    std::string default_product_name;
    std::string branding_information_path;
    std::string url;
    std::string legal_name;
    bool is_locked = false;
    int32_t ipmi_driver_error = 0;
    bool branding_information_populated = false;
    int32_t product_code = 7;

    bool operator==(const SEBrandInfo&) const = default;
};

// SE_BRAND_INFO.lock() gives the record with its mutex held.
inline constexpr GlobalCell<SEBrandInfo> SE_BRAND_INFO{};

// Update-permission mask; bits 6 to 31 are always 0.
enum PMDetailsFlags : uint32_t {
    PM_ALLOW_UPDATES = 1u << 0,
    PM_ALLOW_BIOS_UPDATE = 1u << 1,
    PM_ALLOW_TROVIK_UPDATE = 1u << 2,  // updates of the BMC itself
    PM_ALLOW_JV_UPDATE = 1u << 3,      // updates of the BMC's embedded JV service
    PM_BMC_IS_TROVIK = 1u << 4,  // only from get_redfish_pm_details
    PM_BMC_READY = 1u << 5,      // only from get_redfish_pm_details
};

// Activation flags of get_activation_rule_details.
enum ActivationFlags : uint32_t {
    ACTIVATION_BMC_RESET = 1u << 0,
    ACTIVATION_CONTAINER_POWER_CYCLE = 1u << 1,
    ACTIVATION_REBOOT = 1u << 2,
};

// Fills SE_BRAND_INFO on first use, then rewrites the maker's names in `text` in place.
void update_brand_details(std::string& text) noexcept;
// True when the BMC reports a 17th-generation server; false otherwise and without a BMC.
bool get_is_system_17g() noexcept;
// PMDetailsFlags of a server before the 17th generation (bits 0 to 3).
uint32_t get_pm_details() noexcept;
// PMDetailsFlags of a 17th-generation server, read over Redfish (bits 0 to 5).
uint32_t get_redfish_pm_details() noexcept;
// True when "smbios_inv.xml" is (now) in the work folder.
bool generate_smbios_inventory() noexcept;
void send_bmc_reset_cmd() noexcept;
// Sets `text` to the matching activation rule's message, when there is one.
void get_activation_rule_msg(std::string& text) noexcept;
// ActivationFlags of the package's activation rules; 0 when none matches or evaluation failed.
uint32_t get_activation_rule_details() noexcept;

}  // namespace kp
