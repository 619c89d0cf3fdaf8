// `make demo`: the package's main job in one command. Builds a sample package (the simulated-BMC
// build of the executable with the fake plug-in, whose update copies the payload's firmware
// image into a device folder), runs "<name>.BIN -q" as root in a private mount and network
// namespace against an unbranded simulated BMC, and prints the main log's "Update Result" block
// and the exit code.
//   update_package_demo <folder for the run>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "fake_plugin.h"
#include "files.h"
#include "namespace_run.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kPackageName = "Fake_Device_Firmware_FAKE01_LN64_2.0.0_A00.BIN";
constexpr const char* kImageName = "fake_device_2.0.0.img";

// The block from its heading line to the closing rule of '='.
std::string update_result_block(const std::string& log) {
    const size_t heading = log.rfind("> Update Result <");
    if (heading == std::string::npos) return "(no Update Result block in the main log)\n";
    const size_t start = log.rfind('\n', heading) + 1;
    const size_t rule = log.find(std::string(73, '='), heading + 1);
    const size_t end = rule == std::string::npos ? log.size() : rule + 73;
    std::string block;
    std::string line;
    for (char ch : log.substr(start, end - start)) {
        if (ch != '\n') {
            line += ch;
            continue;
        }
        if (!line.empty()) block += line + "\n";
        line.clear();
    }
    return block + line + "\n";
}

std::string device_state(const std::string& folder) {
    std::string state;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        state += "  " + e.path().filename().string();
        if (e.path().filename() == "version")
            state += ": " + kp::test::read_file(e.path().string());
        else
            state += " (" + std::to_string(fs::file_size(e.path(), ec)) + " bytes)\n";
    }
    return state.empty() ? "  (empty: the device runs 1.0.0)\n" : state;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: update_package_demo <folder for the run>\n");
        return 2;
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "update_package_demo: run as root (the package runs in namespaces)\n");
        return 2;
    }
    try {
        kp::test::IsolatedCase c(argv[1], "demo");
        kp::test::PackageBuilder package = kp::test::fake_plugin_package();
        package.payload_file(kImageName, std::string(256 * 1024, '\x5a'));
        c.write_package(package, KP_DEMO_EXECUTABLE, kPackageName);
        c.set_ipmi_modules_loaded(true);
        c.set_bmc_scenario("# an unbranded BMC, lockdown off");
        const std::string device = c.path("device");
        fs::create_directories(device);
        std::cout << "Device folder before the update:\n" << device_state(device) << "\n";
        kp::test::PackageRun run;
        run.args = {"-q"};
        run.env["FAKEPLUG_DEVICE"] = device;
        std::cout << "$ " << kPackageName << " -q\n" << std::flush;
        const kp::test::RunResult result = c.run(run);
        std::cout << result.out << result.err << "\n";
        std::cout << update_result_block(c.main_log()) << "\n";
        std::cout << "Device folder after the update:\n" << device_state(device) << "\n";
        std::cout << "Exit code: " << result.status << "\n";
        return result.status == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "update_package_demo: %s\n", e.what());
        return 1;
    }
}
