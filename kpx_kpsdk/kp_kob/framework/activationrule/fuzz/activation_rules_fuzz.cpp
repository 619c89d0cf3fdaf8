// The rule engine on outside text: the input up to its first NUL is the ActivationRules
// element, the rest the text of validation.xml. Builds the engine, describes it and evaluates
// it; only the evaluation error of a too-long PCI id may escape. The rules built with elements
// read in place must be the rules built element by element from their own texts.
#include <libxml/xmlerror.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "KPXImplActivationRuleEngine.h"
#include "KPXRuleBuilder.h"
#include "KPXRuleBuilder_testing.h"

namespace {

// Each nesting level parses its subtree again, so the work grows with size times depth.
constexpr size_t kMaxInput = 16 * 1024;

void require(bool condition) {
    if (!condition) std::abort();
}

void ignore_error(void*, const char*, ...) {}

// Everything the engine takes from the rules, evaluation included.
std::string summary(const KPXRuleList* list) {
    if (list == nullptr) return "no list";
    std::string text;
    for (const auto& rule : *list) {
        text += std::to_string(rule->GetIndex()) + '\n' + rule->GetName() + '\n' +
                rule->GetMessage() + '\n' + std::to_string(rule->GetRequirementType()) +
                rule->Describe() + '\n';
        try {
            text += rule->Evaluate() ? "holds\n" : "fails\n";
        } catch (const KPXRuleEvaluationError&) {
            text += "throws\n";
        }
    }
    return text;
}

void require_same_rules_element_by_element(const std::string& rules,
                                           const DeviceComponentList& devices) {
    const std::unique_ptr<KPXRuleList> in_place = BuildRuleList(rules.c_str(), devices);
    ReadRulesInPlaceForTesting(false);
    const std::unique_ptr<KPXRuleList> one_by_one = BuildRuleList(rules.c_str(), devices);
    ReadRulesInPlaceForTesting(true);
    require(summary(in_place.get()) == summary(one_by_one.get()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        xmlSetGenericErrorFunc(nullptr, ignore_error);
        return true;
    }();
    (void)quiet;
    if (size > kMaxInput) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const size_t nul = bytes.find('\0');
    const std::string rules(bytes.substr(0, nul));
    const std::string validation(nul == std::string_view::npos ? "" : bytes.substr(nul + 1));

    KPXImplActivationRuleEngine engine;
    const int32_t code = engine.InitializeEngine(rules.c_str(), validation.c_str());
    require(g_pCurrentRootRule == nullptr);
    require(code == KPX_RULE_ENGINE_OK || code == KPX_RULE_ENGINE_UNREADABLE);
    require((engine.GetInputDataSet() == nullptr) || !engine.GetInputDataSet()->empty());
    (void)engine.DescribeInputDataSet();
    static const DeviceComponentList kNoDevices;
    require_same_rules_element_by_element(
        rules, engine.GetInputDataSet() ? *engine.GetInputDataSet() : kNoDevices);
    if (code != KPX_RULE_ENGINE_OK) return 0;
    require(engine.GetRuleList() != nullptr && !engine.GetRuleList()->empty());
    (void)engine.DescribeRules();
    try {
        std::unique_ptr<IKPXActivationRuleResult> result;
        const bool held = engine.GetResult(result);
        require(held == (result != nullptr));
        if (result) {
            const int flags = int{result->IsRebootRequired()} +
                              int{result->IsContainerPowerCycleRequired()} +
                              int{result->IsBMCResetRequired()};
            require(flags <= 1);
        }
    } catch (const KPXRuleEvaluationError&) {
    }
    return 0;
}
