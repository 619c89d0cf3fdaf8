/*
 * Tests operating-system detection: ESX, VMkernel or Linux, worked out from the release file and
 * the system name reported by a fake platform rooted in a temporary folder. Detection fills a
 * KVTOSVersionHolder through CreateOSVersion, and GetOSType and the other accessors read it. A
 * holder must be deleted through DeleteOSVersionHolder, which resets it to null. detect() deletes
 * any old object first, so each call detects afresh.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "KVTOperatingSystemVersion.h"
#include "fake_platform.h"
#include "files.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A machine root with an optional "/etc/vmware-release" and a chosen system name.
class OSVersionTest : public ::testing::Test {
protected:
    // The etc folder is created up front, so write_release needs only to write the file.
    OSVersionTest() { fs::create_directories(root.path() / "etc"); }
    // Runs even when a test has nulled the holder, because deleting through a null holder does
    // nothing.
    ~OSVersionTest() override { DeleteOSVersionHolder(holder); }

    std::string release_path() const { return root / "etc/vmware-release"; }
    void write_release(const std::string& text) { kp::test::write_file(release_path(), text); }

    int detect() {
        DeleteOSVersionHolder(holder);
        EXPECT_TRUE(CreateOSVersion(holder));
        return GetOSType(holder);
    }

    kp::test::TempDir root;
    kp::test::FakePlatform platform{root.str()};
    KVTOSVersionHolder holder = nullptr;
};

TEST_F(OSVersionTest, TypeFromTheReleaseFilesFirstLineAndTheSystemName) {
    struct Case {
        std::optional<std::string> release;
        const char* system_name;
        int type;
    };
    // A system name equal to "vmkernel" in any letter case gives VMKERNEL and takes precedence
    // over the release file. Otherwise ESX needs the exact text "VMware ESX" anywhere in the
    // release file's first line. Letter case matters there, and text on later lines is ignored.
    const Case cases[] = {
        {"VMware ESX 4.1.0 build-260247\n", "Linux", OS_TYPE_ESX},
        {"VMware ESX Server 3 (Dali)", "Linux", OS_TYPE_ESX},  // no line feed at all
        {"Release: VMware ESXi 5.0\nmore\n", "Linux", OS_TYPE_ESX},
        {"Some header\nVMware ESX 4.1\n", "Linux", OS_TYPE_LINUX},
        {"vmware esx 4.1\n", "Linux", OS_TYPE_LINUX},
        {"", "Linux", OS_TYPE_LINUX},
        {std::nullopt, "vmkernel", OS_TYPE_VMKERNEL},
        {std::nullopt, "VMKERNEL", OS_TYPE_VMKERNEL},
        {"VMware ESX 4.1.0\n", "VMkernel", OS_TYPE_VMKERNEL},
        {std::nullopt, "VMkernel2", OS_TYPE_LINUX},
        {std::nullopt, "Linux", OS_TYPE_LINUX},
        {std::nullopt, "", OS_TYPE_LINUX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.release.value_or("(none)") + " / " + c.system_name);
        fs::remove(release_path());
        if (c.release) write_release(*c.release);
        platform.set_system_name(c.system_name);
        EXPECT_EQ(detect(), c.type);
    }
}

TEST_F(OSVersionTest, OnlyTheFirstLineCountsHoweverLongTheFileIs) {
    // The match sits 100000 characters into the first line and is not seen, so only a bounded
    // start of that line is read. A match that ends after about 3000 characters is still found.
    write_release(std::string(100000, 'x') + "VMware ESX\n");
    EXPECT_EQ(detect(), OS_TYPE_LINUX);
    write_release(std::string(3000, ' ') + "VMware ESX 4\n" + std::string(100000, 'y'));
    EXPECT_EQ(detect(), OS_TYPE_ESX);
}

TEST_F(OSVersionTest, AReleasePathThatIsNoReadableFileLeavesLinux) {
    fs::create_directories(release_path());
    EXPECT_EQ(detect(), OS_TYPE_LINUX);
    fs::remove(release_path());
    // A FIFO with no writer would block an ordinary open for reading.
    ASSERT_EQ(::mkfifo(release_path().c_str(), 0600), 0);  // no writer: must not block
    EXPECT_EQ(detect(), OS_TYPE_LINUX);
}

TEST_F(OSVersionTest, AFilledHolderIsNeitherReplacedNorDetectedAgain) {
    platform.set_system_name("Linux");
    ASSERT_TRUE(CreateOSVersion(holder));
    KVTOperatingSystemVersion* first = holder;
    platform.set_system_name("VMkernel");
    write_release("VMware ESX 4.1\n");
    // A holder that is already filled makes CreateOSVersion return true at once, keeping the same
    // object and the LINUX type it found first, even though the name and file now say VMkernel and
    // ESX.
    EXPECT_TRUE(CreateOSVersion(holder));
    EXPECT_EQ(holder, first);
    EXPECT_EQ(GetOSType(holder), OS_TYPE_LINUX);
}

TEST_F(OSVersionTest, HolderFunctions) {
    platform.set_system_name("VMkernel");
    ASSERT_TRUE(CreateOSVersion(holder));
    KVTOperatingSystemVersion* object = holder;
    EXPECT_EQ(GetOSVersionObject(holder), object);
    EXPECT_EQ(GetOSValue1(holder), 0);
    EXPECT_EQ(GetOSValue2(holder), 0);
    EXPECT_EQ(GetOSValue3(holder), 0);

    // ResetOSVersionHolder only nulls the holder, so the object stays owned by the local pointer.
    // It is handed back to the holder before the delete below, so the fixture's destructor does
    // not leak it.
    ResetOSVersionHolder(holder);  // forgets without deleting
    EXPECT_EQ(holder, nullptr);
    EXPECT_EQ(GetOSType(holder), OS_TYPE_LINUX);
    EXPECT_EQ(object->GetType(), OS_TYPE_VMKERNEL);  // still alive (AddressSanitizer)

    holder = object;
    DeleteOSVersionHolder(holder);
    EXPECT_EQ(holder, nullptr);  // a second delete through it is harmless
    DeleteOSVersionHolder(holder);
    EXPECT_EQ(GetOSType(holder), OS_TYPE_LINUX);
    EXPECT_EQ(GetOSVersionObject(holder), nullptr);
}

TEST_F(OSVersionTest, VersionTextsOfTheLinuxObject) {
    KVTLXOperatingSystemVersion version;
    EXPECT_EQ(version.GetVersionString(), "0.0.0.0-");
    EXPECT_EQ(version.SetDefaultVersion(), "6.5");
    EXPECT_EQ(version.GetType(), OS_TYPE_LINUX);
}

}  // namespace
