#pragma once

#include <memory>
#include <string>

#include "DeviceComponentDetails.h"
#include "KPXActivationRuleEngine.h"
#include "KPXRuleBuilder.h"
#include "KPXRuleElement.h"

class KPXImplActivationRuleResult : public IKPXActivationRuleResult {
public:
    // Type 1 sets the container power cycle flag, 2 the reboot flag, 3 the BMC reset flag.
    KPXImplActivationRuleResult(const std::string& message, RuleRequirementType type);

    std::string GetMessage() const override { return message_; }
    bool IsContainerPowerCycleRequired() const override { return power_cycle_; }
    bool IsRebootRequired() const override { return reboot_; }
    bool IsBMCResetRequired() const override { return bmc_reset_; }

private:
    bool reboot_ = false;
    bool power_cycle_ = false;
    bool bmc_reset_ = false;
    std::string message_;
};

class KPXImplActivationRuleEngine : public IKPXActivationRuleEngine {
public:
    KPXImplActivationRuleEngine() = default;
    ~KPXImplActivationRuleEngine() override;
    KPXImplActivationRuleEngine(const KPXImplActivationRuleEngine&) = delete;
    KPXImplActivationRuleEngine& operator=(const KPXImplActivationRuleEngine&) = delete;

    bool GetResult(std::unique_ptr<IKPXActivationRuleResult>& result) const override;

    // Reads the validation data, then builds the rules: 0 or KPX_RULE_ENGINE_UNREADABLE.
    int32_t InitializeEngine(const char* rules, const char* validation);
    // Reads the devices of validation.xml into the data set; true when at least one was read.
    // The first device that cannot be read ends the walk.
    bool Initialize(const char* validation);
    // Reads one "Device" element's text and appends it; false when it cannot be read.
    bool ReadDeviceComponentDetails(const std::string& device_text);
    // Builds the rule list alone; false, with a log line, when none is built.
    bool ParseActivationRules(const char* rules);

    // One root rule description and "\n" per rule, then "\n".
    std::string DescribeRules() const;
    // One device description and "\n" per device.
    std::string DescribeInputDataSet() const;

    const DeviceComponentList* GetInputDataSet() const { return m_pInputDataSet.get(); }
    const KPXRuleList* GetRuleList() const { return m_pRuleList.get(); }

private:
    std::unique_ptr<KPXRuleList> m_pRuleList;
    std::unique_ptr<DeviceComponentList> m_pInputDataSet;
};

// The first rule of the list that holds, as a result (see GetResult).
bool EvaluateRules(const KPXRuleList& rules, std::unique_ptr<IKPXActivationRuleResult>& result);
