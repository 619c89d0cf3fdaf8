/*
 * Drives DriverManager against a fake platform whose shell answers come from tables, and checks
 * which lsmod, modprobe and rmmod lines run, in what order, and the pauses before removals. Each
 * case gets its own FakePlatform, and the manager sits in an inner scope so that its destructor's
 * removals land in the recorded lines.
 */
#include <filesystem>

#include "DriverManager.h"
#include "ipmi_fixture.h"

namespace ipmi_test {
namespace {

using IpmiDriverManager = IpmiTest;

const char* const kModules[] = {"ipmi_msghandler", "ipmi_devintf", "ipmi_si"};

struct DriverCase {
    const char* name;
    // lsmod and modprobe results per module, in loading order.
    int lsmod[3];
    // As with lsmod, 0 succeeds and 256 fails; the array is left empty when no module is probed.
    int modprobe[3];
    int result;
    // Lines after the three lsmod lines, destruction included.
    std::vector<std::string> lines;
};

// Only the case with all three missing and none loading yields 1; one module loading, or one
// already present, yields 0. Removal runs in reverse of loading order and covers every module that
// was missing, whether it loaded or not.
const DriverCase kDriverCases[] = {
    {"all loaded", {0, 0, 0}, {}, 0, {}},
    {"ipmi_si missing and loads", {0, 0, 256}, {0, 0, 0}, 0,
     {modprobe("ipmi_si"), rmmod("ipmi_si")}},
    {"all missing, none loads", {256, 256, 256}, {256, 256, 256}, 1,
     {modprobe("ipmi_msghandler"), modprobe("ipmi_devintf"), modprobe("ipmi_si"),
      rmmod("ipmi_si"), rmmod("ipmi_devintf"), rmmod("ipmi_msghandler")}},
    {"all missing, one loads", {256, 256, 256}, {256, 0, 256}, 0,
     {modprobe("ipmi_msghandler"), modprobe("ipmi_devintf"), modprobe("ipmi_si"),
      rmmod("ipmi_si"), rmmod("ipmi_devintf"), rmmod("ipmi_msghandler")}},
    // Another driver may serve the device; the open that follows decides.
    {"two missing, none loads", {0, 256, 256}, {0, 256, 256}, 0,
     {modprobe("ipmi_devintf"), modprobe("ipmi_si"), rmmod("ipmi_si"), rmmod("ipmi_devintf")}},
};

TEST_F(IpmiDriverManager, ChecksLoadsAndRemovesWhatWasMissing) {
    for (const auto& c : kDriverCases) {
        SCOPED_TRACE(c.name);
        kp::test::FakePlatform fake(dir_.str());
        std::map<std::string, int> answers;
        for (int i = 0; i < 3; ++i) {
            answers[lsmod(kModules[i])] = c.lsmod[i];
            answers[modprobe(kModules[i])] = c.modprobe[i];
        }
        auto strict = strict_shell(answers);
        // Each removal must come after its own 3-second pause.
        std::vector<size_t> sleeps_before_rmmod;
        // rmmod lines are answered here and note how many sleeps came before them; every other
        // line goes to the strict table.
        fake.on_shell([&](const std::string& line) {
            if (line.starts_with("rmmod ")) {
                sleeps_before_rmmod.push_back(fake.sleeps().size());
                return 0;
            }
            return strict(line);
        });
        {
            DriverManager manager;
            EXPECT_EQ(manager.IsIPMIDriverAvailable(), c.result);
        }
        std::vector<std::string> expected = {lsmod(kModules[0]), lsmod(kModules[1]),
                                             lsmod(kModules[2])};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(fake.shell_lines(), expected);
        std::vector<size_t> pauses;
        // The i-th removal must follow exactly i sleeps: with three removals the counts are 1, 2
        // and 3, each sleep 3000 ms.
        for (size_t i = 1; i <= sleeps_before_rmmod.size(); ++i) pauses.push_back(i);
        EXPECT_EQ(sleeps_before_rmmod, pauses);
        EXPECT_EQ(fake.sleeps(),
                  std::vector<milliseconds>(sleeps_before_rmmod.size(), milliseconds(3000)));
    }
}

TEST_F(IpmiDriverManager, AnAvailableDriverIsNotCheckedTwice) {
    DriverManager manager;
    EXPECT_EQ(manager.IsIPMIDriverAvailable(), 0);
    EXPECT_EQ(manager.IsIPMIDriverAvailable(), 0);
    // Three lsmod lines and nothing more: the second call runs no command.
    EXPECT_EQ(fake_.shell_lines().size(), 3u);
}

TEST_F(IpmiDriverManager, NothingRunsOnEsxOrEsxi) {
    const struct {
        const char* name;
        const char* system_name;
        const char* release_file;
    } cases[] = {{"ESXi", "VMkernel", nullptr},
                 {"ESXi, other case", "vmkernel", nullptr},
                 {"ESX", "Linux", "VMware ESX 4.1 (Kandinsky)\n"}};
    // ESXi is recognised from the system name in either letter case, ESX from etc/vmware-release
    // under the fake root; both report 0 without any command or sleep.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kp::test::TempDir root;
        kp::test::FakePlatform fake(root.str());
        fake.set_system_name(c.system_name);
        if (c.release_file != nullptr) {
            std::filesystem::create_directories(root.path() / "etc");
            kp::test::write_file(root / "etc/vmware-release", c.release_file);
        }
        {
            DriverManager manager;
            EXPECT_EQ(manager.IsIPMIDriverAvailable(), 0);
        }
        EXPECT_TRUE(fake.shell_lines().empty());
        EXPECT_TRUE(fake.sleeps().empty());
    }
}

}  // namespace
}  // namespace ipmi_test
