/*
 * Initialize turns validation.xml into a list of device records, and BuildRuleList turns the rule
 * text into root rules built against that list. GetResult walks the rules in index order and wraps
 * the first that holds into a result carrying its message and requirement. InitializeEngine reads
 * the devices before the rules because every rule element is built against the device list. An
 * engine that was never initialised has no rule list, so GetResult returns false.
 */
#include "KPXImplActivationRuleEngine.h"

#include "DebugLog.h"
#include "KPXCreation.h"
#include "RuleXmlDocument.h"

namespace {

void log_line(int line, const char* message) {
    DebugLog::Instance().Write(__FILE__, line, message);
}

bool is_element_named(const RuleXmlDocument& document, xmlNodePtr node, const char* name) {
    // The type is checked first so that text and comment nodes are never matched by name.
    return node->type == XML_ELEMENT_NODE && document.GetNodeName(node) == name;
}

xmlNodePtr first_child_named(const RuleXmlDocument& document, xmlNodePtr node, const char* name) {
    // Looks only at direct children and returns the first match, so a later duplicate is ignored.
    for (xmlNodePtr child = document.GetFirstChild(node); child != nullptr; child = child->next) {
        if (is_element_named(document, child, name)) return child;
    }
    return nullptr;
}

}  // namespace

KPXImplActivationRuleResult::KPXImplActivationRuleResult(const std::string& message,
                                                         RuleRequirementType type)
    : reboot_(type == REQUIREMENT_REBOOT),
      power_cycle_(type == REQUIREMENT_CONTAINER_POWER_CYCLE),
      bmc_reset_(type == REQUIREMENT_BMC_RESET),
      message_(message) {}

KPXImplActivationRuleEngine::~KPXImplActivationRuleEngine() = default;

int32_t KPXImplActivationRuleEngine::InitializeEngine(const char* rules, const char* validation) {
    if (!Initialize(validation)) {
        log_line(__LINE__, "Error occured during parsing the validation XML data.");
        return KPX_RULE_ENGINE_UNREADABLE;
    }
    // Initialize returned true, so the data set exists and holds at least one device.
    m_pRuleList = BuildRuleList(rules, *m_pInputDataSet);
    if (!m_pRuleList) {
        log_line(__LINE__, "Error occured during parsing the Activation rule data.");
        log_line(__LINE__,
                 "Error occured during parsing the activtion rule node from package.xml file.");
        return KPX_RULE_ENGINE_UNREADABLE;
    }
    return KPX_RULE_ENGINE_OK;
}

bool KPXImplActivationRuleEngine::ParseActivationRules(const char* rules) {
    // Lets the rules be built alone, before or without validation data, against an empty device
    // list.
    static const DeviceComponentList kNoDevices;
    m_pRuleList = BuildRuleList(rules, m_pInputDataSet ? *m_pInputDataSet : kNoDevices);
    if (m_pRuleList) return true;
    log_line(__LINE__, "Error occured during parsing the Activation rule data.");
    return false;
}

bool KPXImplActivationRuleEngine::Initialize(const char* validation) {
    RuleXmlDocument document;
    document.Parse(validation);
    const xmlNodePtr root = document.GetRootElement();
    bool read = false;
    // Any other root name reads no devices, and false is returned.
    if (document.GetNodeName(root) == "SVMValidation") {
        m_pInputDataSet = CreateNoThrow<DeviceComponentList>();
        if (!m_pInputDataSet) {
            log_line(__LINE__, "Error occured during allocating memory for m_pInputDataSet.");
            return false;
        }
        for (xmlNodePtr child = document.GetFirstChild(root); child != nullptr;
             child = child->next) {
            // Only Device elements count; text, comments and other elements between them are
            // skipped.
            if (!is_element_named(document, child, "Device")) continue;
            // The walk stops at the first unreadable device but keeps those read before it: for
            // devices A, then B without a componentID, then C, only A is kept, and Initialize
            // still succeeds.
            if (!ReadDeviceComponentDetails(document.GetNodeXml(child))) break;
        }
        read = !m_pInputDataSet->empty();
        if (!read) {
            log_line(__LINE__, "Did not find any device information from validation xml file.");
            // Dropped so that GetInputDataSet reports null rather than an empty list.
            m_pInputDataSet.reset();
        }
    }
    log_line(__LINE__, "Leaving KPXImplActivationRuleEngine::Initialize().");
    return read;
}

bool KPXImplActivationRuleEngine::ReadDeviceComponentDetails(const std::string& device_text) {
    if (!m_pInputDataSet) return false;
    RuleXmlDocument document;
    // The device is parsed again from its own serialised text, so its root is the Device element.
    document.Parse(device_text.c_str());
    const xmlNodePtr device = document.GetRootElement();
    std::unique_ptr<DeviceComponentDetails> record = CreateNoThrow<DeviceComponentDetails>();
    if (!record) {
        log_line(__LINE__, "Error occured during allocating memory for DeviceComponentDetails.");
        return false;
    }
    const std::string vendor = document.GetAttribute(device, "vendorID");
    // A non-empty vendorID makes the device a PCI device; its other three ids are then required,
    // while enum may be empty.
    if (!vendor.empty()) {
        record->isPCIDevice = true;
        record->pciInfoList.push_back(PCIInfoDetails{
            vendor, document.GetAttribute(device, "subVendorID"),
            document.GetAttribute(device, "deviceID"), document.GetAttribute(device, "subDeviceID"),
            document.GetAttribute(device, "enum")});
        const PCIInfoDetails& pci = record->pciInfoList.back();
        if (pci.subVendorID.empty() || pci.deviceID.empty() || pci.subDeviceID.empty()) {
            log_line(__LINE__,
                     "Error: either subvendorID, deviceID or SubDeviceID is NULL in validation xml "
                     "file.");
            return false;
        }
    } else {
        record->componentID = document.GetAttribute(device, "componentID");
        if (record->componentID.empty()) {
            log_line(__LINE__,
                     "Error: Component ID is NULL in validation xml file for Non-PCI device.");
            return false;
        }
    }
    // A device without an Application child is rejected without a log line.
    const xmlNodePtr application = first_child_named(document, device, "Application");
    if (application == nullptr) return false;
    record->componentType = document.GetAttribute(application, "componentType");
    record->version = document.GetAttribute(application, "version");
    if (record->componentType.empty() || record->version.empty()) {
        log_line(__LINE__, "Error: either inventory version or component type is NULL.");
        return false;
    }
    const xmlNodePtr package = first_child_named(document, application, "Package");
    // Package is optional; packageVersion stays empty without one.
    record->packageVersion = document.GetAttribute(package, "version");
    m_pInputDataSet->push_back(std::move(*record));
    return true;
}

bool KPXImplActivationRuleEngine::GetResult(
    std::unique_ptr<IKPXActivationRuleResult>& result) const {
    // Cleared first, so a false return leaves the result null.
    result.reset();
    return m_pRuleList && EvaluateRules(*m_pRuleList, result);
}

bool EvaluateRules(const KPXRuleList& rules, std::unique_ptr<IKPXActivationRuleResult>& result) {
    result.reset();
    // Rules are in ascending index order, so the lowest-indexed rule that holds wins and the rest
    // are not evaluated.
    for (const auto& rule : rules) {
        if (!rule->Evaluate()) continue;
        // A failed creation still returns true with a null result, which the caller treats as no
        // flags.
        result = CreateNoThrow<KPXImplActivationRuleResult>(rule->GetMessage(),
                                                            rule->GetRequirementType());
        return true;
    }
    return false;
}

std::string KPXImplActivationRuleEngine::DescribeRules() const {
    std::string text;
    if (m_pRuleList) {
        for (const auto& rule : *m_pRuleList) text += rule->Describe() + "\n";
    }
    // The final newline is added even with no rules, giving just "\n".
    return text + "\n";
}

std::string KPXImplActivationRuleEngine::DescribeInputDataSet() const {
    std::string text;
    if (m_pInputDataSet) {
        for (const DeviceComponentDetails& device : *m_pInputDataSet)
            text += DescribeDevice(device) + "\n";
    }
    return text;
}
