/*
 * Gives the rule elements their behaviour. Composites evaluate their children: AND needs all of
 * them, OR needs any, and NOT and the root each have one child. Data rules test the device list
 * that SetInputDataSet copies in, and component and version rules also test the component that
 * SetComponentDetails copies in; fixed rules and markers return constants. Describe builds text by
 * joining each child's Describe between start and end banners. The free helpers at the end do the
 * string work: ids are padded and lower-cased before equality, and version parts are picked by
 * splitting at '.' and compared with strcmp. Without a data set a data rule sees no device, so it
 * never holds.
 */
#include "KPXRuleElement.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>

namespace {

// Width that short PCI ids are padded up to; a longer id is refused, not cut.
constexpr size_t kHexIdWidth = 4;

// Takes the id by value so it can be padded in place. "1F9" becomes "01f9" and "" becomes "0000";
// "0x01F9" has six characters and throws, which stops the whole evaluation.
std::string padded_lower(std::string id) {
    if (id.size() > kHexIdWidth) throw KPXRuleEvaluationError("PCI id longer than four characters");
    id.insert(0, kHexIdWidth - id.size(), '0');
    // The cast to unsigned char keeps tolower defined for bytes above 0x7F.
    std::transform(id.begin(), id.end(), id.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return id;
}

// The && chain stops at the first disagreeing id, so a too-long id in a later field throws only
// when the earlier fields matched. Two empty ids both pad to "0000" and so match.
bool same_identity(const PCIInfoDetails& device, const PCIInfoDetails& rule) {
    return CompareHexId(device.deviceID, rule.deviceID) &&
           CompareHexId(device.subDeviceID, rule.subDeviceID) &&
           CompareHexId(device.vendorID, rule.vendorID) &&
           CompareHexId(device.subVendorID, rule.subVendorID);
}

}  // namespace

// ---- Composites -------------------------------------------------------------------------

std::unique_ptr<IKPXRuleElement> KPXRuleSingleChild::AddChild(
    std::unique_ptr<IKPXRuleElement> child) {
    // Swapping puts the new child in place and leaves the previous one (null on the first add) in
    // `child`, which is returned for the builder to keep alive. Passing null empties the slot and
    // returns the old child.
    child_.swap(child);
    return child;
}

bool KPXRuleRootElement::Evaluate() const {
    // A root without a child never holds, whatever requirement a marker set on it.
    return child_ && child_->Evaluate();
}

std::string KPXRuleRootElement::Describe() const {
    return "KPXRuleRootElement with details Index: " + std::to_string(index_) + ", Name: " +
           name_ + ", Message: " + message_ + "\n----------Root Rule Start--------" +
           (child_ ? child_->Describe() : std::string()) + "\n----------Root Rule End--------";
}

std::unique_ptr<IKPXRuleElement> KPXRuleElementChildList::AddChild(
    std::unique_ptr<IKPXRuleElement> child) {
    // A null child is dropped; since every non-null child is taken, nothing is ever handed back.
    if (child) children_.push_back(std::move(child));
    return nullptr;
}

std::string KPXRuleElementChildList::DescribeChildren(const char* start, const char* end) const {
    std::string text = start;
    for (const auto& child : children_) text += child->Describe();
    return text + end;
}

bool KPXRuleElementANDOperation::Evaluate() const {
    // all_of stops at the first false child, so later children are neither evaluated nor able to
    // throw.
    return std::all_of(children_.begin(), children_.end(),
                       [](const auto& child) { return child->Evaluate(); });
}

std::string KPXRuleElementANDOperation::Describe() const {
    return DescribeChildren("\n----------AND Operator Start--------",
                            "\n----------AND Operator End--------");
}

bool KPXRuleElementOROperation::Evaluate() const {
    // any_of stops at the first child that holds, so later children are neither evaluated nor able
    // to throw.
    return std::any_of(children_.begin(), children_.end(),
                       [](const auto& child) { return child->Evaluate(); });
}

std::string KPXRuleElementOROperation::Describe() const {
    return DescribeChildren("\n----------OR Operator Start--------",
                            "\n----------OR Operator End--------");
}

bool KPXRuleElementNOTOperation::Evaluate() const {
    // The child is evaluated only when present, and an exception from it passes through unchanged.
    return child_ && !child_->Evaluate();
}

std::string KPXRuleElementNOTOperation::Describe() const {
    // " - " stands in for the missing child, with no banners.
    if (!child_) return " - ";
    return "\n----------NOT Operator Start--------" + child_->Describe() +
           "\n----------NOT Operator End--------";
}

// ---- Data rules -------------------------------------------------------------------------

bool KPXRuleDataElement::SetInputDataSet(const DeviceComponentList& devices) {
    try {
        // Assignment copies every device, so the rule's list does not depend on the caller's list
        // afterwards.
        devices_ = devices;
        return true;
    } catch (const std::bad_alloc&) {
        // Clearing leaves a known empty list after a failed copy, so the rule then holds for no
        // device.
        devices_.clear();
        return false;
    }
}

bool KPXRuleComponentElement::SetComponentDetails(const DeviceComponentDetails& component) {
    try {
        // Unlike SetInputDataSet, a failed copy leaves component_ without a reset to empty.
        component_ = component;
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool KPXRuleElementComponentRule::MatchesDevice(const DeviceComponentDetails& device) const {
    // Non-PCI devices must agree exactly, case included, on all three fields.
    if (!device.isPCIDevice) {
        return device.componentID == component_.componentID &&
               device.componentType == component_.componentType &&
               device.version == component_.version;
    }
    // Every identity of the device is tried against every identity of the rule, and the first
    // match returns. An empty list on either side gives false, and a CompareHexId throw leaves the
    // loop.
    for (const PCIInfoDetails& own : device.pciInfoList) {
        for (const PCIInfoDetails& rule : component_.pciInfoList) {
            if (same_identity(own, rule)) return true;
        }
    }
    return false;
}

bool KPXRuleElementComponentRule::Evaluate() const {
    // The rule holds as soon as one device matches.
    return std::any_of(devices_.begin(), devices_.end(),
                       [this](const DeviceComponentDetails& d) { return MatchesDevice(d); });
}

std::string KPXRuleElementComponentRule::Describe() const {
    std::string text = "\nKPXRuleElementComponentRule with details: ";
    // Each device is followed by ", ", the last one too.
    for (const DeviceComponentDetails& device : devices_) text += DescribeDevice(device) + ", ";
    return text + " Activation Rule details: " + DescribeDevice(component_);
}

void KPXRuleElementComparisonRule::SetAttributes(std::string attributeName, std::string format,
                                                 std::string op,
                                                 std::string formatPartForComparison) {
    attributeName_ = std::move(attributeName);
    format_ = std::move(format);
    operator_ = std::move(op);
    formatPartForComparison_ = std::move(formatPartForComparison);
}

bool KPXRuleElementComparisonRule::CompareVendorVersion() const {
    // The part's position comes from the format alone: format "major.minor.build" with part
    // "build" gives 2. A part absent from the format makes the rule false before any device is
    // read.
    const int position = FindTokenIndex(format_, formatPartForComparison_);
    if (position < 0) return false;
    return std::any_of(devices_.begin(), devices_.end(), [&](const DeviceComponentDetails& d) {
        // Packaged comes first, so "GreaterThan" holds when the packaged part ranks above the
        // installed one.
        return CompareVersionPart(d.packageVersion, d.version, position, operator_);
    });
}

bool KPXRuleElementComparisonRule::Evaluate() const {
    // Only the attribute "vendorVersion" is evaluated; any other name makes the rule false.
    return attributeName_ == "vendorVersion" && CompareVendorVersion();
}

std::string KPXRuleElementComparisonRule::Describe() const {
    std::string text = "\nKPXRuleElementComparisonRule with details AttributeName: " +
                       attributeName_ + ", Format: " + format_ + ", Operator: " + operator_ +
                       ", FormatPartForComparison: " + formatPartForComparison_;
    for (const DeviceComponentDetails& device : devices_) {
        text += ", Installed version : " + device.version +
                ", Packaged version : " + device.packageVersion;
    }
    return text;
}

bool KPXRuleElementVersionRule::Evaluate() const {
    return std::any_of(devices_.begin(), devices_.end(), [this](const DeviceComponentDetails& d) {
        // Versions must be equal as whole strings; "1.0" and "1.0.0" differ.
        return d.version == component_.version;
    });
}

std::string KPXRuleElementVersionRule::Describe() const {
    std::string text = "\nKPXRuleElementVersionRule with details Installed version: ";
    for (const DeviceComponentDetails& device : devices_) text += device.version + ", ";
    return text + " Activation Rule Version: " + component_.version;
}

// ---- Fixed rules and markers ------------------------------------------------------------

std::string KPXRuleElementContextLabel::Describe() const {
    return "\nKPXRuleElementContextLabel -- To be implemented -- returning as false.";
}

std::string KPXRuleElementSystemRule::Describe() const {
    return "\nKPXRuleElementSystemRule -- To be implemented -- returning as false.";
}

std::string KPXRuleElementOSRule::Describe() const {
    return "\nKPXRuleElementOSRule -- To be implemented -- returning as false.";
}

std::string KPXRebootRequiredRule::Describe() const {
    return "\nKPXRuleElementRebootRequiredRule with reboot flag as True.";
}

std::string KPXPowerCycleRequiredRule::Describe() const {
    return "\nKPXContainerPowerCycleRequiredRuleElement with container power cycle flag as True.";
}

std::string KPXBMCResetRequiredRule::Describe() const {
    return "\nKPXBMCResetRequiredRule with BMCReset flag as True.";
}

// ---- Comparisons ------------------------------------------------------------------------

bool CompareHexId(const std::string& device_id, const std::string& rule_id) {
    // The device id is checked first; either id longer than four characters throws.
    const std::string device = padded_lower(device_id);
    return device == padded_lower(rule_id);
}

std::vector<std::string> SplitString(const std::string& text, const std::string& delimiters) {
    std::vector<std::string> parts;
    // Trace "a..b." split on ".": "a" is found at 0, then the next non-delimiter is at 3 and gives
    // "b", and then there is none. The result is {"a","b"}, so runs of delimiters, including
    // leading and trailing ones, yield no empty part. An empty text gives no parts.
    for (size_t at = text.find_first_not_of(delimiters); at != std::string::npos;) {
        const size_t end = text.find_first_of(delimiters, at);
        parts.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? end : text.find_first_not_of(delimiters, end);
    }
    return parts;
}

int FindTokenIndex(const std::string& format, const std::string& part) {
    // Empty parts are skipped, so in "a..b" the part "b" is at position 1, not 2.
    const std::vector<std::string> parts = SplitString(format, ".");
    const auto found = std::find(parts.begin(), parts.end(), part);
    return found == parts.end() ? -1 : static_cast<int>(found - parts.begin());
}

bool CompareVersionPart(const std::string& packaged, const std::string& installed, int position,
                        const std::string& op) {
    const std::vector<std::string> p = SplitString(packaged, ".");
    const std::vector<std::string> i = SplitString(installed, ".");
    // A negative position (part not found) gives false, checked after both texts are split.
    if (position < 0) return false;
    const auto at = static_cast<size_t>(position);
    if (at >= p.size() || at >= i.size()) return false;
    // Parts compare as text, byte by byte: strcmp("10", "9") is negative because '1' sorts before
    // '9', so a numeric 10 ranks below 9.
    const int order = std::strcmp(p[at].c_str(), i[at].c_str());
    if (op == "Equal") return order == 0;
    if (op == "NotEqualTo") return order != 0;
    if (op == "GreaterThan") return order > 0;
    if (op == "LessThan") return order < 0;
    if (op == "GreaterThanOrEqualTo") return order >= 0;
    if (op == "LessThanOrEqualTo") return order <= 0;
    // Operator names are matched case-sensitively; any other name gives false.
    return false;
}
