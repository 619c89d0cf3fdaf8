#include "sim_bmc_build.h"

#include <net/if.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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

// The other end of the link's veth pair: a name the product's search for the link never takes.
constexpr const char kLinkPeer[] = "bmcpeer0";

// Interfaces are made only where nothing of the machine can be reached: in a network namespace
// holding no interface but loopback and the simulation's own (a fresh one, as the end-to-end
// runs make).
bool in_fresh_network_namespace(const std::string& link) {
    struct if_nameindex* list = ::if_nameindex();
    if (list == nullptr) return false;
    bool only_ours = true;
    for (struct if_nameindex* i = list; i->if_index != 0; ++i) {
        const std::string name = i->if_name;
        if (name != "lo" && name != link && name != kLinkPeer) only_ours = false;
    }
    ::if_freenameindex(list);
    return only_ours;
}

std::string ip_command() {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (::access(path, X_OK) == 0) return path;
    return "ip";
}

bool ran(const ShellOutput& done) {
    return done.status != -1 && WIFEXITED(done.status) && WEXITSTATUS(done.status) == 0;
}

// What the host sees of the BMC's USB NIC: one new link when it is switched on, none when off.
// The link is made as the peer of the pair, which the kernel registers (and announces) first:
// the package takes the first new link it is told of. When the NIC goes off, the host must
// have given the link its address.
void switch_usb_link(const std::string& name, bool on) {
    if (!in_fresh_network_namespace(name)) {
        std::fprintf(stderr, "simulated BMC: not in a fresh network namespace; no link %s\n",
                     name.c_str());
        return;
    }
    const std::string ip = ip_command();
    if (on) {
        if (!ran(run_program_capture(
                {ip, "link", "add", kLinkPeer, "type", "veth", "peer", "name", name}, 4096)))
            std::fprintf(stderr, "simulated BMC: cannot make link %s\n", name.c_str());
        return;
    }
    const ShellOutput addresses =
        run_program_capture({ip, "-o", "addr", "show", "dev", name, "scope", "global"}, 4096);
    if (!ran(addresses) || addresses.output.empty())
        std::fprintf(stderr, "simulated BMC: the host gave link %s no address\n", name.c_str());
    if (!ran(run_program_capture({ip, "link", "del", name}, 4096)))
        std::fprintf(stderr, "simulated BMC: cannot remove link %s\n", name.c_str());
}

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
    if (!scenario.usb_link.empty()) {
        g_simulation->bmc.on_usb_nic_switch(
            [name = scenario.usb_link](bool on) { switch_usb_link(name, on); });
    }
    PlatformBindings bindings = install_platform({});
    bindings.ipmi = g_simulation->bmc.bindings();
    bindings.restart = [] { return -1; };
    if (scenario.extraction_pause_ms != 0) {
        bindings.piece_extracted = [pause = std::chrono::milliseconds(
                                        scenario.extraction_pause_ms)] { kp::sleep_for(pause); };
    }
    install_platform(std::move(bindings));
    return true;
}

void finish_simulated_bmc() {
    if (g_simulation == nullptr || g_simulation->request_log.empty()) return;
    std::ofstream log(g_simulation->request_log, std::ios::trunc);
    log << format_requests(g_simulation->bmc.requests());
}

}  // namespace kp::test
