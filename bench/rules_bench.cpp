// Building the activation rules of package.xml at 2,000 and 16,000 rules, against libxml2
// parsing the same text (the floor of any build that reads it) and against the build reading
// every element from its own serialised text. Wall time, median of several runs; a time that
// grows with the rule count gives a 16,000/2,000 ratio near 8, and near libxml2's own ratio.
#include <libxml/parser.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "KPXRuleBuilder.h"
#include "KPXRuleBuilder_testing.h"
#include "rule_fixtures.h"

namespace {

constexpr int kRuns = 7;
constexpr double kTargetSeconds = 0.5;
constexpr size_t kCounts[] = {2000, 16000};

// The rules between the element's tags.
std::string rules_inside(const std::string& element) {
    const std::string start = "<ActivationRules>";
    const size_t from = element.find(start) + start.size();
    return element.substr(from, element.rfind("</ActivationRules>") - from);
}

// The four rules of the test fixtures (component, comparison and version tests under AND, OR
// and NOT, with markers and messages) again and again, under indexes in no order that a few
// rules share each.
std::string rule_set(size_t count) {
    const std::string four = rules_inside(kp::test::kRulesA) + rules_inside(kp::test::kRulesB);
    const std::string key = "index=\"";
    std::string text = "<ActivationRules>";
    for (size_t made = 0; made < count;) {
        std::string copy = four;
        for (size_t at = copy.find(key); at != std::string::npos && made < count;
             at = copy.find(key, at)) {
            at += key.size();
            const std::string index = std::to_string((made * 7919) % (count / 4));
            copy.replace(at, copy.find('"', at) - at, index);
            ++made;
        }
        text += copy;
    }
    return text + "</ActivationRules>";
}

DeviceComponentList devices() {
    return {kp::test::record_of(kp::test::device_a()), kp::test::record_of(kp::test::device_b())};
}

double now_s() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

template <typename Work>
double median_s(Work work) {
    std::vector<double> times;
    for (int run = 0; run < kRuns; ++run) {
        const double start = now_s();
        work();
        times.push_back(now_s() - start);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

struct Figures {
    double build = 0;
    double parse = 0;
    double element_by_element = 0;
};

// Aborts the bench when a build gives no rule set of the expected size.
void require_rules(const std::unique_ptr<KPXRuleList>& list, size_t count) {
    if (list && list->size() == count) return;
    std::fprintf(stderr, "rules_bench: %zu rules built instead of %zu\n",
                 list ? list->size() : 0, count);
    std::exit(1);
}

Figures measure(size_t count, const DeviceComponentList& data) {
    const std::string text = rule_set(count);
    Figures figures;
    figures.parse = median_s([&] {
        xmlFreeDoc(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                 XML_PARSE_NONET | XML_PARSE_IGNORE_ENC));
    });
    figures.build = median_s([&] { require_rules(BuildRuleList(text.c_str(), data), count); });
    ReadRulesInPlaceForTesting(false);
    figures.element_by_element =
        median_s([&] { require_rules(BuildRuleList(text.c_str(), data), count); });
    ReadRulesInPlaceForTesting(true);
    std::printf("  %6zu rules (%5.1f MB): build %7.3f s   libxml2 parse %7.3f s (x%.1f)   "
                "element by element %7.3f s\n",
                count, static_cast<double>(text.size()) / 1e6, figures.build, figures.parse,
                figures.build / figures.parse, figures.element_by_element);
    return figures;
}

}  // namespace

int main() {
    xmlInitParser();
    const DeviceComponentList data = devices();
    std::printf("Activation rules: rule-set build, median of %d runs\n", kRuns);
    std::vector<Figures> figures;
    for (const size_t count : kCounts) figures.push_back(measure(count, data));
    // libxml2's own parse shows what the machine's caches add to a larger text.
    std::printf("  16,000 / 2,000 rules: build x%.1f, libxml2 parse x%.1f (x8 is proportional)\n",
                figures.back().build / figures.front().build,
                figures.back().parse / figures.front().parse);
    std::printf("  16,000 rules under %.1f s: %s\n", kTargetSeconds,
                figures.back().build < kTargetSeconds ? "yes" : "NO");
    return 0;
}
