// Operating-system identification for the completed inventory: names, version forms and
// bitness from os-release texts and machine names, and where the files are looked for.
#include "os_identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fake_platform.h"
#include "files.h"
#include "temp_dir.h"

namespace {

using kp::OsIdentity;

// Known IDs (sles, rhel, debian, ubuntu) get fixed names and three numeric parts, so 22.04 becomes
// 22.4.0. Unknown IDs keep NAME and the raw version. Without a version, BUILD_ID=rolling or
// VERSION_CODENAME gives a rolling-release form; without NAME, the name is "Linux".
TEST(OsIdentity, NamesAndVersionsFromOsRelease) {
    struct Case {
        std::string os_release;
        std::string name;
        std::string version;
    };
    // A version that is not plain dotted numbers, such as +15, is kept as written. The last
    // VERSION_ID assignment wins, and a commented ID line is ignored.
    const Case cases[] = {
        {"NAME=\"SLES\"\nVERSION=\"15-SP5\"\nVERSION_ID=\"15.5\"\nID=\"sles\"\n",
         "SUSE Linux Enterprise Server", "15.5.0"},
        {"NAME=\"Red Hat Enterprise Linux\"\nID=\"rhel\"\nVERSION_ID=\"9.4\"\n",
         "Red Hat Enterprise Linux", "9.4.0"},
        {"ID=debian\nVERSION_ID=\"12\"\nNAME=\"Debian GNU/Linux\"\n", "Debian", "12.0.0"},
        {"ID=ubuntu\nVERSION_ID=\"22.04\"\n", "Ubuntu", "22.4.0"},
        // An unknown ID shows its own NAME and version text.
        {"ID=fakeos\nNAME='Fake OS'\nVERSION_ID=2024.1-beta\n", "Fake OS", "2024.1-beta"},
        {"ID=fakeos\nNAME=\"Fake \\\"Q\\\" \\$OS\"\nVERSION_ID=\"1.2.3.4\"\n", "Fake \"Q\" $OS",
         "1.2.3.4"},
        {"ID=x\n", "Linux", "Unknown"},
        {"ID=arch\nNAME=\"Arch Linux\"\nBUILD_ID=rolling\n", "Arch Linux", "Rolling Release"},
        {"ID=void\nNAME=\"Void\"\nVERSION_CODENAME=current\n", "Void", "Rolling Release (current)"},
        // Comments, indentation and a later assignment.
        {"# ID=rhel\n  ID=sles\nVERSION_ID=1\nVERSION_ID=15.4\n", "SUSE Linux Enterprise Server",
         "15.4.0"},
        {"ID=sles\nVERSION_ID=+15\n", "SUSE Linux Enterprise Server", "+15"},
        {"", "Linux", "Unknown"},
    };
    for (const Case& c : cases) {
        // The machine name does not affect these cases; only name and version are compared.
        OsIdentity got = kp::os_identity_from(c.os_release, "x86_64");
        EXPECT_EQ(got.name, c.name) << c.os_release;
        EXPECT_EQ(got.version, c.version) << c.os_release;
    }
}

TEST(OsIdentity, BitnessFromTheMachineName) {
    // In these cases x86_64 and aarch64 read as 64-bit and i686 and armv7l as 32-bit. Anything
    // else, empty included, reports "unknown bitness".
    const std::pair<std::string, std::string> cases[] = {
        {"x86_64", "64-bit"}, {"aarch64", "64-bit"},           {"i686", "32-bit"},
        {"armv7l", "32-bit"}, {"z80", "unknown bitness"},      {"", "unknown bitness"},
    };
    for (const auto& [machine, bitness] : cases)
        EXPECT_EQ(kp::os_identity_from("ID=sles\n", machine).bitness, bitness) << machine;
}

// Files are read under the FakePlatform root. With no os-release the result is Linux with version
// Unknown, usr/lib/os-release serves when etc/os-release is absent, and etc/os-release wins once
// present. The machine name is read on each call.
TEST(OsIdentity, ReadsEtcOsReleaseElseUsrLibUnderThePlatformRoot) {
    kp::test::TempDir root;
    kp::test::FakePlatform platform(root.str());
    platform.set_machine_name("i686");
    EXPECT_EQ(kp::identify_operating_system(), (OsIdentity{"Linux", "32-bit", "Unknown"}));

    std::filesystem::create_directories(root.path() / "usr/lib");
    kp::test::write_file(root / "usr/lib/os-release", "ID=debian\nVERSION_ID=11\n");
    EXPECT_EQ(kp::identify_operating_system(), (OsIdentity{"Debian", "32-bit", "11.0.0"}));

    std::filesystem::create_directories(root.path() / "etc");
    kp::test::write_file(root / "etc/os-release", "ID=sles\nVERSION_ID=\"15.5\"\n");
    platform.set_machine_name("x86_64");
    EXPECT_EQ(kp::identify_operating_system(),
              (OsIdentity{"SUSE Linux Enterprise Server", "64-bit", "15.5.0"}));
}

}  // namespace
