/*
 * Reads the activation rules from package.xml and the device data from validation.xml, hands both
 * to the rule engine, and turns the first matching rule into reset flags and a kept message.
 * evaluate does the work and may throw. get_activation_rule_details wraps it so that nothing
 * escapes, and on failure it closes the shared log when evaluate had opened it. The kept message
 * lives in one process-wide buffer that keep_message, the test hook and
 * free_activation_rule_message replace or release.
 */
#include "ActivationRule.h"
#include "ActivationRule_testing.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "DebugLog.h"
#include "KPXActivationRuleEngine.h"
#include "SPTextCodec.h"
#include "SPXMLObject.h"

namespace {

const char* const kPackageFile = "package.xml";
const char* const kValidationFile = "validation.xml";
const wchar_t* const kRulesElement = L"ActivationRules";
const char* const kLogFile = "activationre.log";
const char* const kFailed = "get_activation_rule_details() failed";
const char* const kPackageUnreadable =
    "package.xml is not well-formed XML: its activation rules cannot be read.";

// Allocated by strdup and so released with std::free; null when no message is kept.
char* g_pActivationRuleMessage = nullptr;

void keep_message(const std::string& message) {
    // The earlier message is released first, so only one buffer is held at a time; if strdup fails
    // the kept message is null.
    free_activation_rule_message();
    g_pActivationRuleMessage = ::strdup(message.c_str());
}

uint32_t flags_of(const IKPXActivationRuleResult& result) {
    uint32_t flags = 0;
    if (result.IsBMCResetRequired()) flags |= ACTIVATION_BMC_RESET;
    if (result.IsContainerPowerCycleRequired()) flags |= ACTIVATION_CONTAINER_POWER_CYCLE;
    if (result.IsRebootRequired()) flags |= ACTIVATION_REBOOT;
    return flags;
}

// `log_opened` tells the caller's error path whether the shared log was opened here.
uint32_t evaluate(bool& log_opened) {
    SPXMLObject package;
    package.LoadFile(SPString(kPackageFile));
    // The rules are the element an XML reader finds: never one inside a comment, and found
    // whatever blank follows the tag's name.
    const std::optional<SPUString> element = package.FindParsedElement(SPUString(kRulesElement));
    // An ActivationRules element with empty content means no rules: 0 is returned before the log
    // is opened, so nothing is written.
    if (element && element->empty()) return 0;
    // Both texts go to libxml2 as UTF-8, so every character keeps its meaning.
    const std::string rules = element ? WideToUTF8(*element) : std::string();
    SPXMLObject validation;
    validation.LoadFile(SPString(kValidationFile));
    const std::string devices = WideToUTF8(validation.GetXML());

    DebugLog& log = DebugLog::Instance();
    log.Open(kLogFile);
    // Set as soon as the log is open, so a throw from the engine below still lets the caller close
    // it.
    log_opened = true;
    uint32_t flags = 0;
    std::unique_ptr<IKPXActivationRuleEngine> engine;
    if (!element) {
        log.Write(__FILE__, __LINE__, kPackageUnreadable);
    } else if (CreateActivationRuleEngine(rules.c_str(), devices.c_str(), engine) == 0) {
        std::unique_ptr<IKPXActivationRuleResult> result;
        // True with a null result means the result object could not be created; the flags then
        // stay 0.
        if (engine->GetResult(result) && result) {
            std::string message = result->GetMessage();
            flags = flags_of(*result);
            // An empty message keeps nothing, so a message kept by an earlier call stays in place;
            // the flags are still returned.
            if (!message.empty()) {
                message += "\n\n";
                keep_message(message);
                log.Write(__FILE__, __LINE__, message);
            }
        }
    }
    engine.reset();
    log.Close();
    return flags;
}

}  // namespace

uint32_t get_activation_rule_details() noexcept {
    bool log_opened = false;
    try {
        return evaluate(log_opened);
    } catch (...) {
        // The line first: it must reach the log before the log is closed.
        try {
            DebugLog::Instance().Write(__FILE__, __LINE__, kFailed);
        } catch (...) {
        }
        if (log_opened) DebugLog::Instance().Close();
        return 0;
    }
}

const char* get_activation_rule_message() noexcept {
    return g_pActivationRuleMessage;
}

void free_activation_rule_message() noexcept {
    std::free(g_pActivationRuleMessage);
    g_pActivationRuleMessage = nullptr;
}

void SetActivationRuleMessageForTesting(const char* message) {
    free_activation_rule_message();
    if (message != nullptr) g_pActivationRuleMessage = ::strdup(message);
}
