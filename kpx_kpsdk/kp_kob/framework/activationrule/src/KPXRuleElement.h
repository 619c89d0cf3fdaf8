// The activation-rule language as objects: a root rule per "Rule" element, the logical
// operations over it, the data rules that test the devices of validation.xml, the rules that
// always fail, and the markers that name the reset a matching rule asks for.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "DeviceComponentDetails.h"

// What a root rule asks for when it matches. Not the entry point's flag bits.
enum RuleRequirementType : int32_t {
    REQUIREMENT_NONE = 0,
    REQUIREMENT_CONTAINER_POWER_CYCLE = 1,
    REQUIREMENT_REBOOT = 2,
    REQUIREMENT_BMC_RESET = 3,
};

// An evaluation that cannot go on: a PCI id too long to compare.
class KPXRuleEvaluationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class IKPXRuleElement {
public:
    virtual ~IKPXRuleElement() = default;
    // May throw KPXRuleEvaluationError.
    virtual bool Evaluate() const = 0;
    // Takes the child into the tree. Returns what leaves the tree or never joins it (a replaced
    // child, or the child itself where no child is taken); the builder keeps that alive until
    // the build ends.
    virtual std::unique_ptr<IKPXRuleElement> AddChild(std::unique_ptr<IKPXRuleElement> child) {
        return child;
    }
    virtual std::string Describe() const = 0;
};

// An element with one child, which a new child replaces.
class KPXRuleSingleChild : public IKPXRuleElement {
public:
    std::unique_ptr<IKPXRuleElement> AddChild(std::unique_ptr<IKPXRuleElement> child) override;
    const IKPXRuleElement* GetChild() const { return child_.get(); }

protected:
    std::unique_ptr<IKPXRuleElement> child_;
};

class KPXRuleRootElement : public KPXRuleSingleChild {
public:
    KPXRuleRootElement(int32_t index, std::string name, std::string message)
        : index_(index), message_(std::move(message)), name_(std::move(name)) {}

    bool Evaluate() const override;
    std::string Describe() const override;

    int32_t GetIndex() const { return index_; }
    RuleRequirementType GetRequirementType() const { return requirement_; }
    void SetRequirementType(RuleRequirementType type) { requirement_ = type; }
    const std::string& GetMessage() const { return message_; }
    const std::string& GetName() const { return name_; }

private:
    int32_t index_;
    RuleRequirementType requirement_ = REQUIREMENT_NONE;
    std::string message_;
    std::string name_;
};

// AND and OR: every non-null child, in order of addition.
class KPXRuleElementChildList : public IKPXRuleElement {
public:
    std::unique_ptr<IKPXRuleElement> AddChild(std::unique_ptr<IKPXRuleElement> child) override;

protected:
    std::string DescribeChildren(const char* start, const char* end) const;
    std::vector<std::unique_ptr<IKPXRuleElement>> children_;
};

class KPXRuleElementANDOperation : public KPXRuleElementChildList {
public:
    bool Evaluate() const override;  // true also without children
    std::string Describe() const override;
};

class KPXRuleElementOROperation : public KPXRuleElementChildList {
public:
    bool Evaluate() const override;  // false without children
    std::string Describe() const override;
};

class KPXRuleElementNOTOperation : public KPXRuleSingleChild {
public:
    bool Evaluate() const override;  // false without a child
    std::string Describe() const override;
};

// A rule that tests the devices of the input data set: it keeps a deep copy of every device.
class KPXRuleDataElement : public IKPXRuleElement {
public:
    // False when the copy cannot be made.
    bool SetInputDataSet(const DeviceComponentList& devices);

protected:
    DeviceComponentList devices_;
};

// A data rule that also names a device of its own.
class KPXRuleComponentElement : public KPXRuleDataElement {
public:
    // Keeps a copy; false when the copy cannot be made.
    bool SetComponentDetails(const DeviceComponentDetails& component);

protected:
    DeviceComponentDetails component_;
};

// Holds when some device is the component the rule names.
class KPXRuleElementComponentRule : public KPXRuleComponentElement {
public:
    bool Evaluate() const override;
    std::string Describe() const override;
    // A PCI device: some pair of its and the rule's identities agrees on deviceID, subDeviceID,
    // vendorID and subVendorID. Otherwise componentID, componentType and version agree.
    bool MatchesDevice(const DeviceComponentDetails& device) const;
};

// Compares one part of the packaged and installed versions of any device.
class KPXRuleElementComparisonRule : public KPXRuleDataElement {
public:
    bool Evaluate() const override;
    std::string Describe() const override;
    void SetAttributes(std::string attributeName, std::string format, std::string op,
                       std::string formatPartForComparison);
    bool CompareVendorVersion() const;

private:
    std::string attributeName_;
    std::string format_;
    std::string operator_;
    std::string formatPartForComparison_;
};

// Holds when some device's installed version is the rule's version.
class KPXRuleElementVersionRule : public KPXRuleComponentElement {
public:
    bool Evaluate() const override;
    std::string Describe() const override;
};

// Rules the language names but no evaluation exists for: they never hold.
class KPXRuleElementContextLabel : public IKPXRuleElement {
public:
    bool Evaluate() const override { return false; }
    std::string Describe() const override;
};

class KPXRuleElementSystemRule : public IKPXRuleElement {
public:
    bool Evaluate() const override { return false; }
    std::string Describe() const override;
};

class KPXRuleElementOSRule : public IKPXRuleElement {
public:
    bool Evaluate() const override { return false; }
    std::string Describe() const override;
};

// Markers: they set the current root rule's requirement when created, and hold as conditions.
class KPXRebootRequiredRule : public IKPXRuleElement {
public:
    bool Evaluate() const override { return true; }
    std::string Describe() const override;
};

class KPXPowerCycleRequiredRule : public IKPXRuleElement {
public:
    bool Evaluate() const override { return true; }
    std::string Describe() const override;
};

class KPXBMCResetRequiredRule : public IKPXRuleElement {
public:
    bool Evaluate() const override { return true; }
    std::string Describe() const override;
};

// The device's id and then the rule's, each left-padded with '0' to four characters and
// lower-cased, compared whole. No prefix is removed. An id longer than four characters throws
// KPXRuleEvaluationError.
bool CompareHexId(const std::string& device_id, const std::string& rule_id);
// The maximal runs of characters that are none of `delimiters`; never an empty part.
std::vector<std::string> SplitString(const std::string& text, const std::string& delimiters);
// Position of the first '.'-separated part of `format` equal to `part`; -1 when none.
int FindTokenIndex(const std::string& format, const std::string& part);
// Part `position` of the packaged and installed versions (split at '.') compared as texts
// (strcmp) by the operator; false when either lacks the part or the operator is unknown.
bool CompareVersionPart(const std::string& packaged, const std::string& installed, int position,
                        const std::string& op);
