// The package's own cost around its plug-in, as root in private namespaces (see
// testsupport's namespace_run.h): medians of
//   - the package "-q" (simulated-BMC build) whose fake plug-in does no real work;
//   - the same four plug-in commands run directly in an extracted folder (the reference);
//   - the extraction alone (kp_extract on the same package);
//   - the product build "-q" on this machine without a BMC, whose IPMI probing (module loading
//     attempts and the waits around them) is what it adds.
// Times are taken inside the namespace around each start, so the namespace set-up is left out.
//   package_bench <folder for the runs>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "fake_plugin.h"
#include "files.h"
#include "namespace_run.h"

namespace {

constexpr const char* kPackageName = "Bench_Firmware_A00.BIN";
constexpr int kRuns = 15;
constexpr int kProductRuns = 3;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Milliseconds, one per line, as the script wrote them (nanosecond differences).
std::vector<double> times_of(kp::test::IsolatedCase& c, const std::string& name) {
    std::vector<double> times;
    std::istringstream in(kp::test::read_file(c.path(name)));
    for (long long ns; in >> ns;) times.push_back(static_cast<double>(ns) / 1e6);
    return times;
}

// Shell text that times `command` `runs` times into $C/<file>.
std::string timed(int runs, const std::string& file, const std::string& command) {
    return "i=0\nwhile [ \"$i\" -lt " + std::to_string(runs) +
           " ]; do\n  i=$((i + 1))\n  t0=$(date +%s%N)\n  " + command +
           "\n  t1=$(date +%s%N)\n  echo $((t1 - t0)) >> \"$C/" + file + "\"\ndone\n";
}

bool all_succeeded(kp::test::IsolatedCase& c, const std::string& prefix, int runs) {
    for (int i = 1; i <= runs; ++i) {
        const kp::test::RunResult r = c.result_of(prefix + std::to_string(i));
        if (r.status != 0) {
            std::fprintf(stderr, "%s%d ended with %d:\n%s%s\n", prefix.c_str(), i, r.status,
                         r.out.c_str(), r.err.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: package_bench <folder for the runs>\n");
        return 2;
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "package_bench: run as root (the package runs in namespaces)\n");
        return 2;
    }
    kp::test::PackageRun settings;
    settings.env["FAKEPLUG_SCENARIO"] = "ok";

    kp::test::IsolatedCase sim(argv[1], "bench_sim");
    sim.write_package(kp::test::fake_plugin_package(), KP_BENCH_SIMBMC, kPackageName);
    sim.set_ipmi_modules_loaded(true);
    sim.set_bmc_scenario("# an unbranded BMC");
    const std::string direct =
        "( cd \"$C/direct\" && in_pkg_env ./fakeplug inventory -o inv.xml > /dev/null && "
        "in_pkg_env ./fakeplug preinstall > /dev/null && "
        "in_pkg_env ./fakeplug update -o update.xml > /dev/null && "
        "in_pkg_env ./fakeplug postinstall > /dev/null )";
    const std::string body =
        "\"" KP_BENCH_EXTRACT "\" \"/mnt/$PKG\" \"$C/direct\"\n"
        "cp \"$C/direct/l64/fakeplug\" \"$C/direct/\"\n" +
        timed(kRuns, "package.ms", "run_pkg p$i /dev/null root -q") +
        timed(kRuns, "direct.ms", direct) +
        timed(kRuns, "extract.ms",
              "\"" KP_BENCH_EXTRACT "\" \"/mnt/$PKG\" \"$C/x$i\" && rm -rf \"$C/x$i\"");
    if (sim.run_script(body, settings, 600) != 0 || !all_succeeded(sim, "p", kRuns)) {
        std::fprintf(stderr, "package_bench: the simulated-BMC runs failed: %s\n",
                     kp::test::read_file(sim.path("harness.log")).c_str());
        return 1;
    }

    kp::test::IsolatedCase product(argv[1], "bench_product");
    product.write_package(kp::test::fake_plugin_package(), KP_BENCH_PRODUCT, kPackageName);
    const std::string product_body =
        timed(kProductRuns, "package.ms", "run_pkg p$i /dev/null root -q");
    if (product.run_script(product_body, settings, 1800) != 0 ||
        !all_succeeded(product, "p", kProductRuns)) {
        std::fprintf(stderr, "package_bench: the product runs failed\n");
        return 1;
    }

    const double package = median(times_of(sim, "package.ms"));
    const double plugin = median(times_of(sim, "direct.ms"));
    const double extraction = median(times_of(sim, "extract.ms"));
    const double product_ms = median(times_of(product, "package.ms"));
    const double overhead = package - plugin - extraction;
    std::printf("Update package -q with a fake plug-in that does no real work (medians):\n");
    std::printf("  package, simulated-BMC build (%d runs)   %9.1f ms\n", kRuns, package);
    std::printf("  the plug-in's commands run directly       %9.1f ms   package/direct %.2fx\n",
                plugin, plugin > 0 ? package / plugin : 0.0);
    std::printf("  extraction alone (kp_extract)             %9.1f ms\n", extraction);
    std::printf("  overhead beyond extraction and plug-in    %9.1f ms   (target: under 100 ms)\n",
                overhead);
    std::printf("  product build without a BMC (%d runs)     %9.1f ms   of which IPMI probing "
                "about %.1f ms\n",
                kProductRuns, product_ms, product_ms - package);
    return 0;
}
