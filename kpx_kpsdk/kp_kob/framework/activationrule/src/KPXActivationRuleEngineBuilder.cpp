/*
 * Creates the engine, initialises it from the rule and validation texts, and hands it out only
 * when both were read.
 */
#include "DebugLog.h"
#include "KPXActivationRuleEngine.h"
#include "KPXCreation.h"
#include "KPXImplActivationRuleEngine.h"

int32_t CreateActivationRuleEngine(const char* rules, const char* validation,
                                   std::unique_ptr<IKPXActivationRuleEngine>& engine) {
    // Cleared first so that every failure path leaves the caller's pointer null.
    engine.reset();
    std::unique_ptr<KPXImplActivationRuleEngine> created =
        CreateNoThrow<KPXImplActivationRuleEngine>();
    if (!created) {
        DebugLog::Instance().Write(
            __FILE__, __LINE__, "No memory: Error occurred during initialize activation rule engine.");
        return KPX_RULE_ENGINE_NO_MEMORY;
    }
    const int32_t code = created->InitializeEngine(rules, validation);
    if (code != KPX_RULE_ENGINE_OK) {
        DebugLog::Instance().Write(__FILE__, __LINE__,
                                   "Error occurred during initialize activation rule engine.");
        return code;
    }
    // Moved out only after InitializeEngine returned 0; on failure the half-built engine is
    // destroyed here.
    engine = std::move(created);
    return KPX_RULE_ENGINE_OK;
}
