// Turns the text of an "ActivationRules" element into root rules sorted by index.
//
// Each element is built from its own serialised text: the factory creates it, it is handed to
// its parent's AddChild, and only then are its children built under it, in document order. So
// an AND or OR keeps its children in order while a Rule or NOT keeps the last element child
// created; an element under one that takes no children is kept out of the tree, yet its own
// subtree is still built (markers inside it still count). Unknown elements, failed creations
// and non-element children drop out with their subtrees.
//
// A plain document (no document type, no namespaces) reads the same either way, so BuildRuleList
// reads its elements in place, which saves a serialisation and a parse per element.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DeviceComponentDetails.h"
#include "KPXRuleElement.h"
#include "RuleXmlDocument.h"

using KPXRuleList = std::vector<std::unique_ptr<KPXRuleRootElement>>;

// The root rule most recently created during a build: the markers set its requirement. Not
// owned; the build clears it when it ends.
extern KPXRuleRootElement* g_pCurrentRootRule;

// Null when the text's root is not "ActivationRules", when the list cannot be created or when
// no rule was built. A failed marker creation throws std::bad_alloc.
std::unique_ptr<KPXRuleList> BuildRuleList(const char* text, const DeviceComponentList& data);

// Appends the root and sorts the list by ascending index; rules of equal index keep their
// order.
void AddRootRule(KPXRuleList& list, std::unique_ptr<KPXRuleRootElement> root);
void SortRulesByIndex(KPXRuleList& list);

// One build: it owns the elements that leave the tree or never join it until it ends, so that
// g_pCurrentRootRule never points at a released rule while the build goes on.
class KPXRuleTreeBuilder {
public:
    // The data set must outlive the builder.
    explicit KPXRuleTreeBuilder(const DeviceComponentList& data) : data_(data) {}
    explicit KPXRuleTreeBuilder(DeviceComponentList&&) = delete;
    ~KPXRuleTreeBuilder();
    KPXRuleTreeBuilder(const KPXRuleTreeBuilder&) = delete;
    KPXRuleTreeBuilder& operator=(const KPXRuleTreeBuilder&) = delete;

    std::unique_ptr<KPXRuleList> BuildRuleList(const char* text);
    // Builds the element of `text` and its subtree. With a parent, the element goes to the
    // parent's AddChild and null is returned; without one, the element is returned.
    std::unique_ptr<IKPXRuleElement> BuildRuleTree(const std::string& text,
                                                   IKPXRuleElement* parent);
    // The element of the text's root, without its children; null for unknown or failed ones.
    std::unique_ptr<IKPXRuleElement> CreateRuleElement(const std::string& text);

private:
    // BuildRuleTree on the element `node` of `document`. Its children are built in place when
    // `in_place`, else each from its own serialised text.
    std::unique_ptr<IKPXRuleElement> BuildElementTree(const RuleXmlDocument& document,
                                                      xmlNodePtr node, IKPXRuleElement* parent,
                                                      bool in_place);
    void Keep(std::unique_ptr<IKPXRuleElement> element);

    const DeviceComponentList& data_;
    std::vector<std::unique_ptr<IKPXRuleElement>> detached_;
};

// The per-kind creators; each reads the element `node` of `document`. Null on failure.
std::unique_ptr<KPXRuleRootElement> CreateRootRule(const RuleXmlDocument& document,
                                                   xmlNodePtr node);
std::unique_ptr<IKPXRuleElement> CreateLogicalOperation(const std::string& name);
std::unique_ptr<IKPXRuleElement> CreateComponentRule(const RuleXmlDocument& document,
                                                     xmlNodePtr node,
                                                     const DeviceComponentList& data);
std::unique_ptr<IKPXRuleElement> CreateComparisonRule(const RuleXmlDocument& document,
                                                      xmlNodePtr node,
                                                      const DeviceComponentList& data);
std::unique_ptr<IKPXRuleElement> CreateVersionRule(const RuleXmlDocument& document,
                                                   xmlNodePtr node,
                                                   const DeviceComponentList& data);
std::unique_ptr<IKPXRuleElement> CreateContextLabel();
std::unique_ptr<IKPXRuleElement> CreateSystemRule();
std::unique_ptr<IKPXRuleElement> CreateOSRule();

// Reads the "PCIInfo" children with a non-empty "vendorID" of a "Device" element's text into
// `device`; true when at least one identity was added.
bool ReadPCIInfoList(const std::string& device_text, DeviceComponentDetails& device);

// "index" as strtol reads it in base 10, low 32 bits as a signed number.
int32_t ParseRuleIndex(const std::string& text);
