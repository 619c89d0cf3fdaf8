/*
 * Builds the rule trees of an ActivationRules document. Each Rule child of the root becomes a root
 * rule, and every element below it is created by name and attached to its parent, depth first.
 * Children are read either straight from the parsed document or, when the document might read
 * differently that way, by serialising each child and parsing it alone. Requirement markers store
 * nothing in themselves: they set the type on the root rule created most recently, held in
 * g_pCurrentRootRule, so a Rule must be built before its descendants. The finished list is stably
 * sorted by rule index.
 */
#include "KPXRuleBuilder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "KPXCreation.h"
#include "KPXRuleBuilder_testing.h"

// Set by create_element whenever a Rule is created and cleared when a builder is destroyed; a
// marker created while it is null changes no rule.
KPXRuleRootElement* g_pCurrentRootRule = nullptr;

namespace {
// In-place reading is on by default; the test hook can turn it off to force the
// serialise-and-parse path.
bool g_read_in_place = true;
}  // namespace

void ResetCurrentRootRuleForTesting() {
    g_pCurrentRootRule = nullptr;
}

void ReadRulesInPlaceForTesting(bool allowed) {
    g_read_in_place = allowed;
}

namespace {

// Past this size a subtree serialised with indentation and character references could outgrow
// libxml2's buffers, and the element would drop out; such texts are read the slow way.
constexpr size_t kMaxInPlaceText = 32 * 1024 * 1024;

bool is_element(xmlNodePtr node) {
    // Null-safe, so callers may pass an absent node.
    return node != nullptr && node->type == XML_ELEMENT_NODE;
}

// The first child element of that name; null when none.
xmlNodePtr first_child_named(const RuleXmlDocument& document, xmlNodePtr node, const char* name) {
    for (xmlNodePtr child = document.GetFirstChild(node); child != nullptr; child = child->next) {
        if (is_element(child) && document.GetNodeName(child) == name) return child;
    }
    return nullptr;
}

PCIInfoDetails read_pci_identity(const RuleXmlDocument& document, xmlNodePtr node) {
    return PCIInfoDetails{document.GetAttribute(node, "vendorID"),
                          document.GetAttribute(node, "subVendorID"),
                          document.GetAttribute(node, "deviceID"),
                          document.GetAttribute(node, "subDeviceID"),
                          document.GetAttribute(node, "enum")};
}

// A "Device" child of a ComponentRule: its PCIInfo children, else its own PCI identity, else
// the component it names.
void read_rule_device(const RuleXmlDocument& document, xmlNodePtr node,
                      DeviceComponentDetails& component) {
    // PCIInfo children take precedence: when at least one with a vendorID is read, the Device's
    // own attributes are ignored.
    if (ReadPCIInfoList(document.GetNodeXml(node), component)) return;
    if (!document.GetAttribute(node, "vendorID").empty()) {
        component.isPCIDevice = true;
        component.pciInfoList.push_back(read_pci_identity(document, node));
    } else {
        // With several Device children, the record accumulates PCI identities, while a later
        // componentID replaces an earlier one.
        component.componentID = document.GetAttribute(node, "componentID");
    }
}

// A component or version rule with its own device and copies of the data set.
template <typename Rule>
std::unique_ptr<IKPXRuleElement> create_component_element(const DeviceComponentDetails& component,
                                                          const DeviceComponentList& data) {
    std::unique_ptr<Rule> rule = CreateNoThrow<Rule>();
    // Null when creation fails or either setter refuses, so such a rule drops out of the tree
    // together with its subtree.
    if (!rule || !rule->SetComponentDetails(component) || !rule->SetInputDataSet(data))
        return nullptr;
    return rule;
}

template <typename Marker>
std::unique_ptr<IKPXRuleElement> create_marker(RuleRequirementType requirement) {
    // Created with exceptions before the root is touched, so a failed creation throws, leaves the
    // current root unchanged and ends the whole build.
    std::unique_ptr<IKPXRuleElement> marker = CreateOrThrow<Marker>();
    if (g_pCurrentRootRule != nullptr) g_pCurrentRootRule->SetRequirementType(requirement);
    return marker;
}

std::unique_ptr<IKPXRuleElement> create_element(const RuleXmlDocument& document, xmlNodePtr node,
                                                const DeviceComponentList& data) {
    // Names are matched exactly and case-sensitively; an unknown name yields null, which drops
    // that element and everything under it.
    const std::string name = document.GetNodeName(node);
    if (name == "Rule") {
        std::unique_ptr<KPXRuleRootElement> rule = CreateRootRule(document, node);
        // Made current before its children are built, so the markers below it set this rule's
        // requirement; a failed creation makes the current root null.
        g_pCurrentRootRule = rule.get();
        return rule;
    }
    if (name == "AND" || name == "OR" || name == "NOT") return CreateLogicalOperation(name);
    if (name == "ComponentRule") return CreateComponentRule(document, node, data);
    if (name == "ComparisonRule") return CreateComparisonRule(document, node, data);
    if (name == "VersionRule") return CreateVersionRule(document, node, data);
    if (name == "ContextLabel") return CreateContextLabel();
    if (name == "SystemRule") return CreateSystemRule();
    if (name == "OSRule") return CreateOSRule();
    if (name == "RebootRequiredRule") return create_marker<KPXRebootRequiredRule>(REQUIREMENT_REBOOT);
    if (name == "ContainerPowerCycleRequiredRule")
        return create_marker<KPXPowerCycleRequiredRule>(REQUIREMENT_CONTAINER_POWER_CYCLE);
    if (name == "BMCResetRequiredRule")
        return create_marker<KPXBMCResetRequiredRule>(REQUIREMENT_BMC_RESET);
    return nullptr;
}

// True when no node of the subtree can read differently once serialised and parsed alone:
// nothing but elements without namespaces, character data, comments and processing
// instructions.
bool plain_subtree(xmlNodePtr root) {
    // An explicit stack instead of recursion keeps deep nesting off the call stack.
    std::vector<xmlNodePtr> pending{root};
    while (!pending.empty()) {
        const xmlNodePtr node = pending.back();
        pending.pop_back();
        switch (node->type) {
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
        case XML_COMMENT_NODE:
        case XML_PI_NODE:
            continue;
        case XML_ELEMENT_NODE:
            break;
        // Entity references, document-type nodes and any other kind count as able to read
        // differently outside the document.
        default:
            return false;
        }
        // Any namespace on an element or on one of its attributes sends the whole document down
        // the slow path.
        if (node->ns != nullptr || node->nsDef != nullptr) return false;
        for (xmlAttrPtr attribute = node->properties; attribute != nullptr;
             attribute = attribute->next) {
            if (attribute->ns != nullptr) return false;
        }
        for (xmlNodePtr child = node->children; child != nullptr; child = child->next)
            pending.push_back(child);
    }
    return true;
}

// Whether every element under `root` reads the same in place as it does serialised and parsed
// on its own. A serialised element leaves behind the document type (attribute defaults,
// entities), the XML version and the namespace declarations made above it; plain documents,
// the ones packages carry, have none of these.
bool reads_alike_in_place(xmlNodePtr root, size_t text_length) {
    const xmlDoc* doc = root->doc;
    // text_length is the length of the whole rule text, not of this subtree.
    if (text_length > kMaxInPlaceText || doc == nullptr) return false;
    // Any internal or external DOCTYPE subset disqualifies the document.
    if (doc->intSubset != nullptr || doc->extSubset != nullptr) return false;
    // A missing version is accepted; any stated version other than "1.0", such as "1.1", is not.
    if (doc->version != nullptr && std::strcmp(reinterpret_cast<const char*>(doc->version), "1.0"))
        return false;
    return plain_subtree(root);
}

}  // namespace

// ---- The build --------------------------------------------------------------------------

KPXRuleTreeBuilder::~KPXRuleTreeBuilder() {
    // The detached elements go with the builder; a root among them must not stay current.
    g_pCurrentRootRule = nullptr;
}

void KPXRuleTreeBuilder::Keep(std::unique_ptr<IKPXRuleElement> element) {
    // A null element is ignored; any other is owned by the builder until the builder is destroyed.
    if (element) detached_.push_back(std::move(element));
}

std::unique_ptr<IKPXRuleElement> KPXRuleTreeBuilder::CreateRuleElement(const std::string& text) {
    // Creates one element from its own text, without reading any children.
    RuleXmlDocument document;
    document.Parse(text.c_str());
    return create_element(document, document.GetRootElement(), data_);
}

std::unique_ptr<IKPXRuleElement> KPXRuleTreeBuilder::BuildRuleTree(const std::string& text,
                                                                   IKPXRuleElement* parent) {
    RuleXmlDocument document;
    // The slow path: every level below is serialised and parsed again, since in_place is false
    // here.
    document.Parse(text.c_str());
    return BuildElementTree(document, document.GetRootElement(), parent, false);
}

std::unique_ptr<IKPXRuleElement> KPXRuleTreeBuilder::BuildElementTree(
    const RuleXmlDocument& document, xmlNodePtr node, IKPXRuleElement* parent, bool in_place) {
    std::unique_ptr<IKPXRuleElement> owned = create_element(document, node, data_);
    if (!owned) return nullptr;
    IKPXRuleElement* element = owned.get();
    // Once a parent is given, owned is moved away and the call returns null. Whatever AddChild
    // hands back is kept, so element stays valid while its children are attached to it below.
    if (parent != nullptr) Keep(parent->AddChild(std::move(owned)));
    for (xmlNodePtr child = document.GetFirstChild(node); child != nullptr; child = child->next) {
        // Character data, comments and the like never make an element.
        if (!is_element(child)) continue;
        if (in_place) {
            BuildElementTree(document, child, element, true);
        } else {
            // Each child's text is parsed alone, so the child becomes the root of its own
            // document.
            BuildRuleTree(document.GetNodeXml(child), element);
        }
    }
    return owned;
}

std::unique_ptr<KPXRuleList> KPXRuleTreeBuilder::BuildRuleList(const char* text) {
    RuleXmlDocument document;
    document.Parse(text);
    const xmlNodePtr root = document.GetRootElement();
    // Any other root name gives no list.
    if (document.GetNodeName(root) != "ActivationRules") return nullptr;
    std::unique_ptr<KPXRuleList> list = CreateNoThrow<KPXRuleList>();
    if (!list) return nullptr;
    // Serialising and parsing every element again costs more than the rest of the build put
    // together; where the document reads the same in place, its nodes are read there.
    const bool in_place = g_read_in_place && reads_alike_in_place(root, std::strlen(text));
    for (xmlNodePtr child = document.GetFirstChild(root); child != nullptr; child = child->next) {
        // Only direct Rule children start a rule; other elements at this level are ignored.
        if (!is_element(child) || document.GetNodeName(child) != "Rule") continue;
        std::unique_ptr<IKPXRuleElement> built =
            in_place ? BuildElementTree(document, child, nullptr, true)
                     : BuildRuleTree(document.GetNodeXml(child), nullptr);
        // Null when the root rule could not be created; such a rule is left out of the list.
        if (auto* rule = dynamic_cast<KPXRuleRootElement*>(built.get())) {
            built.release();
            list->push_back(std::unique_ptr<KPXRuleRootElement>(rule));
        }
    }
    // An empty list is reported as null, which the engine treats as unreadable rules.
    if (list->empty()) return nullptr;
    // One stable sort of the rules in document order gives the order that sorting after each
    // rule would give, without the cost growing with the square of the rule count.
    SortRulesByIndex(*list);
    return list;
}

std::unique_ptr<KPXRuleList> BuildRuleList(const char* text, const DeviceComponentList& data) {
    // The builder, and with it its detached elements, lives only for this call; its destructor
    // clears g_pCurrentRootRule as the list is returned.
    KPXRuleTreeBuilder builder(data);
    return builder.BuildRuleList(text);
}

void AddRootRule(KPXRuleList& list, std::unique_ptr<KPXRuleRootElement> root) {
    list.push_back(std::move(root));
    // Sorting after every insertion keeps the list ordered at each step, at a cost that grows with
    // the list.
    SortRulesByIndex(list);
}

void SortRulesByIndex(KPXRuleList& list) {
    // Stable, so rules with equal indexes keep their order: indexes 2, 1, 2 sort to 1, then the
    // first 2, then the second.
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
        return a->GetIndex() < b->GetIndex();
    });
}

// ---- Creators ---------------------------------------------------------------------------

int32_t ParseRuleIndex(const std::string& text) {
    // Reads leading decimal digits: "7" gives 7, "7a" gives 7, and "" or "a" gives 0.
    const long value = std::strtol(text.c_str(), nullptr, 10);
    // Keeps the low 32 bits of the parsed value: where long is wide enough, "4294967297" gives 1.
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

std::unique_ptr<KPXRuleRootElement> CreateRootRule(const RuleXmlDocument& document,
                                                   xmlNodePtr node) {
    // The message comes from the text attribute of the first Message child only.
    const xmlNodePtr message = first_child_named(document, node, "Message");
    return CreateNoThrow<KPXRuleRootElement>(ParseRuleIndex(document.GetAttribute(node, "index")),
                                             document.GetAttribute(node, "name"),
                                             document.GetAttribute(message, "text"));
}

std::unique_ptr<IKPXRuleElement> CreateLogicalOperation(const std::string& name) {
    if (name == "AND") return CreateNoThrow<KPXRuleElementANDOperation>();
    if (name == "OR") return CreateNoThrow<KPXRuleElementOROperation>();
    if (name == "NOT") return CreateNoThrow<KPXRuleElementNOTOperation>();
    return nullptr;
}

std::unique_ptr<IKPXRuleElement> CreateComponentRule(const RuleXmlDocument& document,
                                                     xmlNodePtr node,
                                                     const DeviceComponentList& data) {
    DeviceComponentDetails component;
    // The version is the ComponentRule's own attribute; the Device and ComponentType children
    // supply the rest.
    component.version = document.GetAttribute(node, "version");
    for (xmlNodePtr child = document.GetFirstChild(node); child != nullptr; child = child->next) {
        if (!is_element(child)) continue;
        const std::string name = document.GetNodeName(child);
        if (name == "Device") read_rule_device(document, child, component);
        // With several ComponentType children, the last one's value is kept.
        if (name == "ComponentType") component.componentType = document.GetAttribute(child, "value");
    }
    return create_component_element<KPXRuleElementComponentRule>(component, data);
}

std::unique_ptr<IKPXRuleElement> CreateComparisonRule(const RuleXmlDocument& document,
                                                      xmlNodePtr node,
                                                      const DeviceComponentList& data) {
    auto rule = CreateNoThrow<KPXRuleElementComparisonRule>();
    if (!rule) return nullptr;
    // The four attributes are passed as read, with no checks here.
    rule->SetAttributes(document.GetAttribute(node, "attributeName"),
                        document.GetAttribute(node, "format"),
                        document.GetAttribute(node, "operator"),
                        document.GetAttribute(node, "formatPartForComparison"));
    if (!rule->SetInputDataSet(data)) return nullptr;
    return rule;
}

std::unique_ptr<IKPXRuleElement> CreateVersionRule(const RuleXmlDocument& document,
                                                   xmlNodePtr node,
                                                   const DeviceComponentList& data) {
    DeviceComponentDetails component;
    component.version = document.GetAttribute(node, "version");
    // A VersionRule with an empty version builds nothing, so its subtree is dropped too.
    if (component.version.empty()) return nullptr;
    return create_component_element<KPXRuleElementVersionRule>(component, data);
}

std::unique_ptr<IKPXRuleElement> CreateContextLabel() {
    return CreateNoThrow<KPXRuleElementContextLabel>();
}

std::unique_ptr<IKPXRuleElement> CreateSystemRule() {
    return CreateNoThrow<KPXRuleElementSystemRule>();
}

std::unique_ptr<IKPXRuleElement> CreateOSRule() {
    return CreateNoThrow<KPXRuleElementOSRule>();
}

bool ReadPCIInfoList(const std::string& device_text, DeviceComponentDetails& device) {
    RuleXmlDocument document;
    // Parses the Device's serialised text, so this path reparses the PCIInfo children even during
    // the in-place build.
    document.Parse(device_text.c_str());
    const xmlNodePtr root = document.GetRootElement();
    if (document.GetNodeName(root) != "Device") return false;
    bool added = false;
    for (xmlNodePtr child = document.GetFirstChild(root); child != nullptr; child = child->next) {
        if (!is_element(child) || document.GetNodeName(child) != "PCIInfo") continue;
        // PCIInfo entries without a vendorID are skipped; true only when at least one identity was
        // added.
        if (document.GetAttribute(child, "vendorID").empty()) continue;
        device.isPCIDevice = true;
        device.pciInfoList.push_back(read_pci_identity(document, child));
        added = true;
    }
    return added;
}
