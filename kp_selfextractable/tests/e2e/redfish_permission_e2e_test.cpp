// Update permissions of a rebranded 17th-generation server end to end. The simulated-BMC build
// switches the BMC's USB NIC on, which makes a veth link appear in the case's network namespace;
// the package brings it up and gives it the host's address with the machine's own calls, waits
// for the simulated Redfish service (listening on the BMC's address, put on `lo`) and reads the
// identity-module attributes before anything of the payload runs. The service's test CA is named
// as an administrator names the BMC's anchor, in the trust settings file under /etc; /etc is an
// overlay inside the namespace, so the file never reaches the machine's own.
// Sleeps are real here: a run takes half a minute, one with dropped answers a minute.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_plugin.h"
#include "files.h"
#include "namespace_run.h"

#ifndef KP_E2E_SIM_REDFISH
#error "KP_E2E_SIM_REDFISH must name the simulated Redfish service's tool"
#endif

extern char** environ;

namespace kp::test {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kPackageName = "Fake_Firmware_FAKE01_LN64_2.0.0_A00.BIN";
// The BMC's own address on the USB link, as its 17G status answer gives it.
constexpr const char* kBmcAddress = "fd5e:7a11:b3c:1::1";
constexpr const char* kLinkName = "trovik";
constexpr const char* kAttributes =
    "/redfish/v1/Managers/Trovik.Embedded.1/Oem/Vesk/VeskAttributes/Trovik.Embedded.1?$select="
    "Attributes/IDModule.1.AllowUpdate,Attributes/IDModule.1.BrandStatus,Attributes/"
    "IDModule.1.AllowBIOSUpdate,Attributes/IDModule.1.AllowTROVIKUpdate";
constexpr const char* kReadiness =
    "/redfish/v1/Managers/Trovik.Embedded.1/Oem/Vesk/VeskJVService/Actions/"
    "VeskJVService.GetRemoteServicesAPIStatus";

struct ServiceReply {
    std::string method;
    std::string target;
    std::string reply;  // as the tool reads it
};

struct PermissionRow {
    std::string name;
    std::vector<ServiceReply> replies;
    int status = 0;
    std::string gate_line;  // the permission gate's line in the support log
    bool updated = true;
    size_t attribute_gets = 1;
};

std::vector<PermissionRow> permission_rows() {
    const std::string update_disabled =
        R"(json:200:{"Attributes": {"IDModule.1.AllowUpdate": "Disabled", )"
        R"("IDModule.1.BrandStatus": 1, "IDModule.1.AllowBIOSUpdate": "Enabled", )"
        R"("IDModule.1.AllowTROVIKUpdate": "Enabled"}})";
    return {
        {.name = "all_enabled", .gate_line = "Connected BMC Type is Trovik && is ready!!!"},
        {.name = "update_disabled",
         .replies = {{"GET", kAttributes, update_disabled}},
         .status = 5,
         .gate_line = "updates are not allowed!!!",
         .updated = false},
        // Every attempt of one GET cycle fails (the service would answer the fourth): the BMC
        // counts as not ready and the gate opens.
        {.name = "attributes_dropped",
         .replies = {{"GET", kAttributes, "close"},
                     {"GET", kAttributes, "close"},
                     {"GET", kAttributes, "close"},
                     {"GET", kAttributes, "profile"}},
         .gate_line = "Connected BMC Type is Trovik && is not ready!!!",
         .attribute_gets = 3},
    };
}

// Runs a program to its end; its exit status, or -1.
int run_quietly(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether the kernel makes veth pairs, tried in a network namespace of its own that vanishes
// with the probe. Tests load no module to get them.
bool veth_pairs_available() {
    static const bool available =
        run_quietly({"unshare", "--net", "--fork", "--", "sh", "-c",
                     "PATH=\"$PATH:/usr/sbin:/sbin\"; ip link add kpprobe0 type veth peer name "
                     "kpprobe1"}) == 0;
    return available;
}

std::string fresh_token() {
    std::random_device device;
    std::ostringstream token;
    token << "e2e-bearer-" << std::hex << device() << device() << device();
    return token.str();
}

// The host's network interfaces as the test process (outside every case) sees them.
std::vector<std::string> host_interfaces() {
    std::vector<std::string> names;
    if (struct if_nameindex* list = ::if_nameindex()) {
        for (struct if_nameindex* i = list; i->if_index != 0; ++i) names.emplace_back(i->if_name);
        ::if_freenameindex(list);
    }
    std::sort(names.begin(), names.end());
    return names;
}

constexpr const char* kTrustSettings = "/etc/vesk/bmc-trust.conf";

std::string host_trust_bundle() {
    const char* bundle = "/etc/ssl/certs/ca-certificates.crt";
    return file_exists(bundle) ? read_file(bundle) : std::string();
}

// Whether a mount namespace can lay a writable overlay over /etc (upper layer on a tmpfs), tried
// in one of its own that vanishes with the probe.
bool etc_overlay_available() {
    static const bool available =
        run_quietly({"unshare", "--mount", "--fork", "--", "sh", "-c",
                     "mount --make-rprivate / && mount -t tmpfs kpprobe /mnt && "
                     "mkdir /mnt/upper /mnt/work && mount -t overlay kpprobe -o "
                     "lowerdir=/etc,upperdir=/mnt/upper,workdir=/mnt/work /etc"}) == 0;
    return available;
}

// Inside the case's namespace: `lo` up with the BMC's address, the service started on it and
// waited for, its port given to the simulated BMC, its CA named in the trust settings file (root's,
// mode 0644, on an overlay of /etc); then the package, then the service stopped (which writes its
// request record).
std::string script_body(const PermissionRow& row, const std::string& token) {
    std::string service = "\"$C/sim_redfish\" --profile trovik17 --address " +
                          shell_quote(kBmcAddress) + " --token " + shell_quote(token) +
                          " --record \"$C/service_requests\"";
    for (const ServiceReply& r : row.replies)
        service += " --reply " + shell_quote(r.method) + " " + shell_quote(r.target) + " " +
                   shell_quote(r.reply);
    return "PATH=\"$PATH:/usr/sbin:/sbin\"\n"
           "ip link set lo up\n"
           "ip -6 addr add " + std::string(kBmcAddress) + "/128 dev lo\n"
           "mkdir \"$C/service\"\n"
           "TMPDIR=\"$C/service\" " + service +
           " > \"$C/service.out\" 2> \"$C/service.err\" &\n"
           "service=$!\n"
           "i=0\n"
           "until grep -q '^ca ' \"$C/service.out\"; do\n"
           "  i=$((i + 1))\n"
           "  if [ \"$i\" -gt 600 ] || ! kill -0 \"$service\" 2>/dev/null; then\n"
           "    echo 'the Redfish service did not start' >&2; cat \"$C/service.err\" >&2; exit 3\n"
           "  fi\n"
           "  sleep 0.05\n"
           "done\n"
           "echo \"https_port=$(sed -n 's/^port //p' \"$C/service.out\")\" >> \"$C/bmc.scenario\"\n"
           "mkdir \"$C/trust\" \"$C/etc_layer\"\n"
           "cp \"$(sed -n 's/^ca //p' \"$C/service.out\")\" \"$C/trust/bmc-ca.pem\"\n"
           "mount -t tmpfs -o mode=0755 kp-e2e \"$C/etc_layer\"\n"
           "mkdir \"$C/etc_layer/upper\" \"$C/etc_layer/work\"\n"
           "mount -t overlay kp-e2e -o lowerdir=/etc,upperdir=\"$C/etc_layer/upper\","
           "workdir=\"$C/etc_layer/work\" /etc\n"
           "mkdir -p /etc/vesk\n"
           "printf '# the simulated BMC signs with its own CA\\nca_file=%s\\n' "
           "\"$C/trust/bmc-ca.pem\" > " + std::string(kTrustSettings) + "\n"
           "chmod 0644 " + std::string(kTrustSettings) + "\n"
           "run_pkg run \"$C/run.in\" root -q\n"
           "kill -TERM \"$service\"\n"
           "wait \"$service\"\n";
}

struct Seen {
    std::string request;  // "<method> <target>"
    std::string authorization;
};

std::vector<Seen> service_requests(const IsolatedCase& c) {
    std::vector<Seen> seen;
    std::istringstream lines(read_file(c.path("service_requests")));
    for (std::string line; std::getline(lines, line);) {
        const size_t tab = line.find('\t');
        seen.push_back({line.substr(0, tab),
                        tab == std::string::npos ? std::string() : line.substr(tab + 1)});
    }
    return seen;
}

// Every file the run left under /var/log/vesk, with its text.
std::vector<std::pair<std::string, std::string>> log_files(const IsolatedCase& c) {
    std::vector<std::pair<std::string, std::string>> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(c.log_folder(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec)) files.emplace_back(it->path(), read_file(it->path()));
    }
    return files;
}

// The state byte of every 17G pass-through mode request the BMC received, in order.
std::vector<std::string> usb_nic_switches(const IsolatedCase& c) {
    const std::string request = "30 CF 00 02 18 00 00 00 18 00 01 ";
    std::vector<std::string> states;
    std::istringstream lines(c.bmc_requests());
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(request)) states.push_back(line.substr(request.size(), 2));
    }
    return states;
}

std::vector<std::string> plugin_modes(const IsolatedCase& c) {
    std::vector<std::string> modes;
    for (const FakePluginCall& call : read_fake_plugin_record(c.fake_plugin_record()).calls)
        modes.push_back(call.mode);
    return modes;
}

// One row's case and how its namespace script ended.
struct RowRun {
    std::string token = fresh_token();
    std::unique_ptr<IsolatedCase> c;
    int script_status = -1;
    std::string failure;  // the harness's own failure (a case that did not end in time)
};

void check_row(const PermissionRow& row, const RowRun& run) {
    const IsolatedCase& c = *run.c;
    ASSERT_EQ(run.script_status, 0) << run.failure << read_file(c.path("harness.log"));
    const RunResult r = c.result_of("run");
    SCOPED_TRACE("stdout:\n" + r.out + "\nstderr:\n" + r.err + "\ncase: " + c.folder());

    EXPECT_EQ(r.status, row.status);
    EXPECT_THAT(c.support_log(), HasSubstr(row.gate_line));
    if (row.updated) {
        EXPECT_THAT(plugin_modes(c), Contains("update"));
    } else {
        EXPECT_THAT(plugin_modes(c), IsEmpty()) << "a plug-in ran although updates are refused";
    }
    EXPECT_THAT(c.main_log(), HasSubstr("Update Package finished.  Exit code = " +
                                        std::to_string(r.status) + "\n"));

    // The service saw the token on the readiness query and on every GET of the attributes.
    std::vector<std::string> authorizations;
    size_t readiness = 0;
    size_t attribute_gets = 0;
    for (const Seen& s : service_requests(c)) {
        authorizations.push_back(s.authorization);
        if (s.request == std::string("POST ") + kReadiness) ++readiness;
        if (s.request == std::string("GET ") + kAttributes) ++attribute_gets;
    }
    EXPECT_GE(readiness, 1u);
    EXPECT_EQ(attribute_gets, row.attribute_gets);
    EXPECT_THAT(authorizations, Each("bearer " + run.token));

    // The BMC's USB NIC was switched on for the query and off again after it.
    EXPECT_THAT(usb_nic_switches(c), ElementsAre("01", "00"));

    // The token reaches no log and no output; the simulation had nothing to complain about.
    for (const auto& [path, text] : log_files(c)) {
        EXPECT_THAT(text, Not(HasSubstr(run.token))) << path;
    }
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(run.token)));
    EXPECT_THAT(r.err, Not(HasSubstr("simulated BMC:")));
}

// The rows run side by side, each in its own namespace: one after the other, the package's own
// waits would take over two minutes.
TEST(RedfishPermission, GatesTheUpdateOverTheUsbLink) {
    if (::geteuid() != 0) GTEST_SKIP() << "namespaces need root";
    if (!veth_pairs_available()) {
        GTEST_SKIP() << "no veth pair can be made here (no veth in the kernel, or no ip tool): "
                        "no USB link to the BMC to simulate";
    }
    if (!etc_overlay_available()) {
        GTEST_SKIP() << "no overlay file system over /etc here: the BMC's CA cannot be named in "
                        "the trust settings file without touching the machine's own";
    }
    const std::vector<std::string> interfaces_before = host_interfaces();
    const std::string trust_before = host_trust_bundle();
    const bool settings_before = file_exists(kTrustSettings);
    const std::vector<PermissionRow> rows = permission_rows();
    std::vector<RowRun> runs(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        runs[i].c = std::make_unique<IsolatedCase>(KP_E2E_ROOT, "redfish_" + rows[i].name);
        IsolatedCase& c = *runs[i].c;
        c.write_package(fake_plugin_package(), KP_E2E_SIMBMC, kPackageName);
        c.set_ipmi_modules_loaded(true);
        c.set_bmc_scenario("pm_status=3\nproduct_name=Acme 9000\ngeneration=0x61\nusb_ipv6=" +
                           std::string(kBmcAddress) + "\nusb_token=" + runs[i].token +
                           "\nusb_link=" + kLinkName);
        write_file(c.path("run.in"), "");
        // The build tree may lie in a folder the namespace covers.
        fs::copy_file(KP_E2E_SIM_REDFISH, c.path("sim_redfish"));
    }
    PackageRun settings;
    settings.env["FAKEPLUG_SCENARIO"] = "ok";
    {
        std::vector<std::thread> threads;
        for (size_t i = 0; i < rows.size(); ++i) {
            threads.emplace_back([&, i] {
                try {
                    runs[i].script_status =
                        runs[i].c->run_script(script_body(rows[i], runs[i].token), settings);
                } catch (const std::exception& e) {
                    runs[i].failure = e.what();
                }
            });
        }
        for (std::thread& t : threads) t.join();
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        check_row(rows[i], runs[i]);
    }

    // Nothing of the machine changed.
    EXPECT_EQ(host_interfaces(), interfaces_before);
    EXPECT_EQ(host_trust_bundle(), trust_before);
    EXPECT_EQ(file_exists(kTrustSettings), settings_before);
}

}  // namespace
}  // namespace kp::test
