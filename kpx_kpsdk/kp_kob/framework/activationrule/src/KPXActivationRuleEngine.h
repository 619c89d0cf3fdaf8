// The activation-rule engine: made from the rule text and the text of validation.xml, it
// evaluates the root rules in ascending index order and gives the first that holds as a
// result: its message and at most one requirement.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// Result codes of CreateActivationRuleEngine (the engine's own meanings).
inline constexpr int32_t KPX_RULE_ENGINE_OK = 0;
inline constexpr int32_t KPX_RULE_ENGINE_UNREADABLE = 0xE002;  // validation data or rules
inline constexpr int32_t KPX_RULE_ENGINE_NO_MEMORY = 0xE005;

class IKPXActivationRuleResult {
public:
    virtual ~IKPXActivationRuleResult() = default;
    virtual std::string GetMessage() const = 0;
    virtual bool IsContainerPowerCycleRequired() const = 0;
    virtual bool IsRebootRequired() const = 0;
    virtual bool IsBMCResetRequired() const = 0;
};

class IKPXActivationRuleEngine {
public:
    virtual ~IKPXActivationRuleEngine() = default;
    // True when a rule held; `result` then holds its result, or null when that could not be
    // created. False, with null, when none held. Throws KPXRuleEvaluationError when a PCI id
    // is too long to compare.
    virtual bool GetResult(std::unique_ptr<IKPXActivationRuleResult>& result) const = 0;
};

// Both texts NUL-terminated UTF-8. On 0 `engine` holds the new engine; otherwise null. A failed
// marker creation throws std::bad_alloc. Logs through the shared debug log.
int32_t CreateActivationRuleEngine(const char* rules, const char* validation,
                                   std::unique_ptr<IKPXActivationRuleEngine>& engine);
