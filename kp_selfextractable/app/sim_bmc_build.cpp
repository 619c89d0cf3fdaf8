#include "sim_bmc_build.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "platform.h"
#include "sim_bmc.h"
#include "sim_bmc_scenario.h"

namespace kp::test {
namespace {

struct Simulation {
    SimBmc bmc;
    std::string request_log;
};

// Lives until the process ends: the bindings point at it.
Simulation* g_simulation = nullptr;

}  // namespace

bool install_simulated_bmc() {
    SimBmcScenario scenario;
    if (const char* path = std::getenv("KP_SIM_BMC_SCENARIO"); path != nullptr && *path != '\0') {
        std::ifstream file(path);
        const std::string text((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
        ScenarioParse parsed = parse_sim_bmc_scenario(text);
        if (!file || !parsed.scenario) {
            std::fprintf(stderr, "simulated BMC: unusable scenario %s: %s\n", path,
                         parsed.error.c_str());
            return false;
        }
        scenario = *parsed.scenario;
    }
    g_simulation = new Simulation;
    g_simulation->request_log = scenario.request_log;
    g_simulation->bmc.update([&](SimBmc::State& s) { s = scenario.state; });
    PlatformBindings bindings = install_platform({});
    bindings.ipmi = g_simulation->bmc.bindings();
    bindings.restart = [] { return -1; };
    install_platform(std::move(bindings));
    return true;
}

void finish_simulated_bmc() {
    if (g_simulation == nullptr || g_simulation->request_log.empty()) return;
    std::ofstream log(g_simulation->request_log, std::ios::trunc);
    log << format_requests(g_simulation->bmc.requests());
}

}  // namespace kp::test
