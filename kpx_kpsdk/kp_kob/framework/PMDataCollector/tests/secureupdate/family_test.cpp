// Which family of operating system the secure-update code sees, from the system name and the
// release files under the root.
#include "secureupdate_fixture.h"

namespace secupd_test {
namespace {

using Family = SecureUpdateTest;

TEST_F(Family, FromSystemNameAndReleaseFiles) {
    const std::string long_line = std::string(2000, 'x');
    struct Case {
        const char* name;
        std::string system_name;
        std::map<std::string, std::string> files;
        USBDeviceOSType expected;
        const char* message;
    };
    // The system name is matched regardless of case for ESXi. redhat-release is checked before
    // SuSE-release, and a wnx-version file overrides the CentOS text, falling back to REDHAT when
    // it lacks the marker. Lines are read in pieces of at most 1023 characters. A marker wholly
    // inside the first piece is found, and one starting at column 1020 and crossing 1023 is not.
    // After an over-long line nothing more of the file is read.
    const std::vector<Case> cases = {
        {"vmkernel in lower case", "vmkernel", {}, OSTYPE_ESXI, "getLinuxOSVer: ESXi Found"},
        {"ESX",
         "Linux",
         {{"/etc/vmware-release", "VMware ESX 4.0 (Kandinsky)\n"}},
         OSTYPE_ESX,
         "getLinuxOSVer: ESX Found"},
        {"ESXi 4.1 is no ESX",
         "Linux",
         {{"/etc/vmware-release", "VMware ESXi 4.1\n"}},
         OSTYPE_REDHAT,
         "getLinuxOSVer: Unsupported OS, defaulting to REDHAT"},
        {"Red Hat beats SuSE",
         "Linux",
         {{"/etc/redhat-release", "Red Hat Enterprise Linux Server release 7.9\n"},
          {"/etc/SuSE-release", "SUSE Linux Enterprise Server 11\n"}},
         OSTYPE_REDHAT,
         "getLinuxOSVer REDHAT found"},
        {"XenServer",
         "Linux",
         {{"/etc/redhat-release", "XenServer release 7.1\n"}},
         OSTYPE_XENSERVER,
         "getLinuxOSVer Xenserver found"},
        {"CentOS",
         "Linux",
         {{"/etc/redhat-release", "CentOS Linux release 7.9\n"}},
         OSTYPE_CENTOS,
         "getLinuxOSVer CentOS found"},
        {"CentOS with a marker-less wnx-version",
         "Linux",
         {{"/etc/redhat-release", "CentOS Linux release 7.9\n"}, {"/wnx-version", "NAME=x\n"}},
         OSTYPE_REDHAT,
         "getLinuxOSVer: Unsupported OS, defaulting to REDHAT"},
        {"wnx-version with its marker",
         "Linux",
         {{"/etc/redhat-release", "Other\n"}, {"/wnx-version", "a\nWNX_MAJOR_VERSION=3\n"}},
         OSTYPE_NEW_ELI,
         "getLinuxOSVer: NEW ELI(QVR) Found"},
        {"SuSE", "Linux", {{"/etc/SuSE-release", ""}}, OSTYPE_SLES, "getLinuxOSVer: SLES Found"},
        {"marker on line 5 of VERSION",
         "Linux",
         {{"/VERSION", "1\n2\n3\n4\nWNX_MAJOR_VERSION=9\n"}},
         OSTYPE_ELI,
         "getLinuxOSVer: ELI(WNX) Found"},
        {"marker within the first 1023 characters",
         "Linux",
         {{"/VERSION", std::string(1000, 'x') + "WNX_MAJOR_VERSION" + long_line + "\n"}},
         OSTYPE_ELI,
         "getLinuxOSVer: ELI(WNX) Found"},
        {"marker past column 1023",
         "Linux",
         {{"/VERSION", std::string(1020, 'x') + "WNX_MAJOR_VERSION\n"}},
         OSTYPE_REDHAT,
         "getLinuxOSVer: Unsupported OS, defaulting to REDHAT"},
        {"nothing read after a long line",
         "Linux",
         {{"/VERSION", long_line + "\nWNX_MAJOR_VERSION\n"}},
         OSTYPE_REDHAT,
         "getLinuxOSVer: Unsupported OS, defaulting to REDHAT"},
        {"a line of exactly 1023 characters is whole",
         "Linux",
         {{"/VERSION", std::string(1023, 'x') + "\nWNX_MAJOR_VERSION\n"}},
         OSTYPE_ELI,
         "getLinuxOSVer: ELI(WNX) Found"},
        {"VER_INFO",
         "Linux",
         {{"/VER_INFO", "QVR_MAJOR_VERSION=1"}},
         OSTYPE_ELI,
         "getLinuxOSVer: ELI(QVR) Found"},
        {"nothing",
         "Linux",
         {},
         OSTYPE_REDHAT,
         "getLinuxOSVer: Unsupported OS, defaulting to REDHAT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The root is rebuilt so each case sees only its own release files.
        fs::remove_all(root_);
        fs::create_directories(root_);
        for (const auto& [path, content] : c.files) file(path, content);
        fake_.set_system_name(c.system_name);
        // Capture starts before the object is built, because the constructor runs the detection
        // and logs its verdict.
        kp::test::StderrCapture err(dir_ / "stderr.txt");
        USBDevice device;
        const std::string text = err.text();
        EXPECT_EQ(device.osType, c.expected);
        EXPECT_TRUE(has_message(messages(text), c.message)) << text;
    }
}

TEST_F(Family, AReleaseFileThatDoesNotOpenReadsAsAnEmptyLine) {
    // A folder exists but reads nothing: the detection goes on past it.
    fs::create_directories(at("/etc/redhat-release"));
    file("/etc/SuSE-release", "");
    USBDevice device;
    EXPECT_EQ(device.osType, OSTYPE_SLES);
}

TEST_F(Family, NeedsTheSuperuserAndTriesAgainLater) {
    file("/etc/SuSE-release", "");
    // Under a non-zero effective user id, detection refuses to run and leaves the family unset. A
    // later call as root succeeds on the same object.
    fake_.set_effective_uid(1000);
    kp::test::StderrCapture err(dir_ / "stderr.txt");
    USBDevice device;
    EXPECT_EQ(device.osType, OSTYPE_UNSET);
    EXPECT_FALSE(device.getLinuxOSVer());
    EXPECT_TRUE(has_message(messages(err.text()), "getLinuxOSVer:user is not root"));
    fake_.set_effective_uid(0);
    EXPECT_TRUE(device.getLinuxOSVer());
    EXPECT_EQ(device.osType, OSTYPE_SLES);
}

TEST_F(Family, TheFirstAnswerStaysWithTheObject) {
    file("/etc/redhat-release", "CentOS Linux release 7.9\n");
    USBDevice device;
    ASSERT_EQ(device.osType, OSTYPE_CENTOS);
    file("/etc/redhat-release", "Red Hat Enterprise Linux\n");
    fake_.set_system_name("VMkernel");
    // Once a family is known, getLinuxOSVer returns true without looking again, so the changed
    // file and system name are ignored.
    EXPECT_TRUE(device.getLinuxOSVer());
    EXPECT_EQ(device.osType, OSTYPE_CENTOS);
    // A new object looks again.
    USBDevice fresh;
    EXPECT_EQ(fresh.osType, OSTYPE_ESXI);
}

TEST_F(Family, VMwareFamiliesRefuseTheDiskWhileTheArbitratorRuns) {
    struct Case {
        const char* name;
        std::string system_name;
        std::string release;
        const char* program;
        std::string ps;
        bool usable;
    };
    // ESXi asks ps and ESX asks ps aux. A line that is only a grep for the arbitrator does not
    // count as it running, and plain Linux asks neither.
    const std::vector<Case> cases = {
        {"ESXi, running", "VMkernel", "", "ps", "1234 1234 VMware-USBArbitrator\n", false},
        {"ESXi, not running", "VMkernel", "", "ps", "1 1 init\n", true},
        {"ESX, running", "Linux", "VMware ESX 4.0\n", "ps aux",
         "root 77 0.0 /usr/lib/vmware/bin/vmware-usbarbitrator\n", false},
        {"ESX, only a grep for it", "Linux", "VMware ESX 4.0\n", "ps aux",
         "root 78 grep vmware-usbarbitrator\n", true},
        {"Linux never asks", "Linux", "", "", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(at("/etc"));
        if (!c.release.empty()) file("/etc/vmware-release", c.release);
        fake_.set_system_name(c.system_name);
        output("ps", c.ps);
        const size_t before = events().size();
        USBDevice device;
        // The constructor asks once to set usable and IsUsbArbitratorStopped asks again, so the
        // program is expected twice.
        EXPECT_EQ(device.usable, c.usable);
        EXPECT_EQ(device.IsUsbArbitratorStopped(), c.usable);
        const auto all = events();
        std::vector<std::string> asked;
        for (size_t i = before; i < all.size(); ++i) asked.push_back(all[i].command);
        // *c.program is false only for the empty string, the Linux case that expects no command.
        const std::vector<std::string> expected =
            *c.program ? std::vector<std::string>{c.program, c.program}
                       : std::vector<std::string>{};
        EXPECT_EQ(asked, expected);
    }
}

}  // namespace
}  // namespace secupd_test
