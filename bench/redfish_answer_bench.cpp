// The memory a BMC's answers can take on the package's Redfish road (the readiness poll and the
// attribute GET with their reading, redfish_answer_child, each run a fresh process) when the
// simulated service (a process of its own) answers with 64 MiB of "[0,0,...]" (a value per two
// bytes: read whole into a tree it would take about 2.6 GiB), against the same road answered as
// a BMC answers and against curl fetching the same 64 MiB answer in the same run. Also the
// largest tree the bounds let through: an attribute answer of as many values as an answer may
// hold. Prints the peak RSS of each (the largest of three runs); fails when a run fails or takes
// more than 128 MiB. This process stays small: a child's peak counts its parent's when it starts.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "RedfishJson.h"
#include "RedfishPMDetails.h"
#include "bench_child.h"
#include "temp_dir.h"

namespace {

constexpr int kRuns = 3;
constexpr long kRssLimitKiB = 128 * 1024;
constexpr size_t kHostileBytes = 64u << 20;
constexpr char kReadiness[] =
    "/redfish/v1/Managers/Trovik.Embedded.1/Oem/Vesk/VeskJVService/Actions/"
    "VeskJVService.GetRemoteServicesAPIStatus";

using kp::bench::ChildRun;

// The largest peak of kRuns runs; not ok when any run failed.
ChildRun worst_of(const std::vector<std::string>& argv, const std::string& cwd) {
    ChildRun worst{0, 0, true};
    for (int i = 0; i < kRuns; ++i) {
        const ChildRun r = kp::bench::run_child(argv, cwd, true);
        worst.max_rss_kib = std::max(worst.max_rss_kib, r.max_rss_kib);
        worst.ok = worst.ok && r.ok;
    }
    return worst;
}

// "[0,0,...,0]" of `values` zeros, written a MiB at a time.
bool write_zeros(const std::string& path, size_t values) {
    FILE* file = std::fopen(path.c_str(), "we");
    if (file == nullptr) return false;
    std::string block;
    for (size_t i = 0; i < (1u << 19); ++i) block += ",0";
    bool ok = std::fputs("[0", file) >= 0;
    size_t left = values - 1;
    while (ok && left > 0) {
        const size_t n = std::min(left, block.size() / 2);
        ok = std::fwrite(block.data(), 1, 2 * n, file) == 2 * n;
        left -= n;
    }
    ok = ok && std::fputs("]", file) >= 0;
    return std::fclose(file) == 0 && ok;
}

struct Row {
    const char* name;
    std::vector<std::string> replies;  // --reply arguments of the service
};

}  // namespace

int main() {
    kp::test::TempDir work;
    const std::string hostile = work / "hostile.json";
    const std::string largest = work / "largest.json";
    // The largest: as many values as a tree may have, the array and its zeros.
    if (!write_zeros(hostile, kHostileBytes / 2) ||
        !write_zeros(largest, redfish_json::kValueLimit - 1)) {
        std::fprintf(stderr, "redfish_answer_bench: cannot write the answers\n");
        return 1;
    }
    auto reply = [](const char* method, const char* target, const std::string& answer) {
        return std::vector<std::string>{"--reply", method, target, answer};
    };
    auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<Row> rows = {
        {"answers as a BMC gives them", {}},
        {"64 MiB attribute answer", reply("GET", kRedfishPMAttributesUri, "file:200:" + hostile)},
        {"64 MiB attribute answer, chunked",
         reply("GET", kRedfishPMAttributesUri, "chunked-file:200:" + hostile)},
        {"64 MiB readiness answer, then ready",
         join(reply("POST", kReadiness, "file:200:" + hostile),
              reply("POST", kReadiness, "profile"))},
        {"largest tree the bounds allow",
         reply("GET", kRedfishPMAttributesUri, "file:200:" + largest)},
    };
    std::printf(
        "The package's Redfish road (readiness poll, attribute GET and reading), peak RSS "
        "of %d runs\n",
        kRuns);
    bool pass = true;
    long ordinary = 0;
    for (const Row& row : rows) {
        kp::bench::SimService service(KP_SIM_REDFISH, row.replies);
        if (!service.started()) {
            std::fprintf(stderr, "redfish_answer_bench: the service did not start\n");
            return 1;
        }
        const ChildRun r = worst_of({KP_ANSWER_CHILD, service.port(), service.ca()}, work.str());
        if (ordinary == 0) ordinary = std::max(r.max_rss_kib, 1L);
        std::printf("  %-38s peak RSS %7ld KiB  (%.2fx the ordinary answers)%s\n", row.name,
                    r.max_rss_kib,
                    static_cast<double>(r.max_rss_kib) / static_cast<double>(ordinary),
                    r.ok ? "" : "  FAILED");
        pass = pass && r.ok && r.max_rss_kib <= kRssLimitKiB;
    }
    kp::bench::SimService service(KP_SIM_REDFISH,
                                  {"--reply", "GET", "/hostile", "file:200:" + hostile});
    const ChildRun curl = worst_of({"curl", "-s", "-o", "/dev/null", "--cacert", service.ca(),
                                    "https://127.0.0.1:" + service.port() + "/hostile"},
                                   work.str());
    std::printf("  %-38s peak RSS %7ld KiB%s\n", "curl -o /dev/null, the 64 MiB answer",
                curl.max_rss_kib, curl.ok ? "" : "  FAILED");
    pass = pass && curl.ok;
    std::printf("%s (limit: %ld KiB a run)\n", pass ? "PASS" : "FAIL", kRssLimitKiB);
    return pass ? 0 : 1;
}
