/*
 * Bounds a JSON read before cJSON builds a tree: ShapeOf scans the text once, skipping quoted text
 * with its escapes, to bound the value count and nesting, and Parse refuses texts past either
 * limit.
 */
#include "RedfishJson.h"

#include <algorithm>

#include "RedfishUtils.h"

namespace redfish_json {

// Traced on [1,[2]]: the count starts at 1 and each bracket or comma adds one, giving 4 values at
// depth 2.
Shape ShapeOf(std::string_view text) {
    Shape shape;
    size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (c == '\0') break;
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            ++shape.values;
            shape.depth = std::max(shape.depth, ++depth);
        } else if (c == ']' || c == '}') {
            // A stray closer leaves depth at zero rather than wrapping the unsigned counter.
            depth -= depth > 0 ? 1 : 0;
        } else if (c == ',') {
            ++shape.values;
        }
    }
    return shape;
}

Document Parse(const std::string& text) {
    const Shape shape = ShapeOf(text);
    if (shape.values > kValueLimit || shape.depth > kDepthLimit) {
        KPX_DEBUG_LOG(
            "The BMC's answer is not read: it holds up to %zu JSON values nested %zu "
            "deep, more than the %zu values or %zu levels an answer may have",
            shape.values, shape.depth, kValueLimit, kDepthLimit);
        return Document();
    }
    return Document(cJSON_Parse(text.c_str()));
}

}  // namespace redfish_json
