// Finding, mounting and copying from the secure-update disk among fake SCSI devices, on Linux
// and ESXi.
#include "secureupdate_fixture.h"

namespace secupd_test {
namespace {

// The exact option string every successful Linux mount in these tests must carry.
const char kSafeOptions[] = "shortname=mixed,ro,nosuid,nodev,noexec";

class Disk : public SecureUpdateTest {
protected:
    // Each test starts with an empty target folder and a fake disk whose files are a control file
    // saying NO and one image.
    Disk() {
        fs::create_directories(target_);
        disk_file("KOBCtrl.xml", "<ALLOW_UPDATES>NO</ALLOW_UPDATES>");
        disk_file("img/logo.png", "png");
    }

    // Also fills source_ with the folder it copied from, which the ESXi test checks afterwards.
    bool mount_and_copy() { return USBDevice::MountAndCopyPMFolder(source_, target_); }

    // Only commands beginning "mount " count, so "umount" calls are left out.
    std::vector<std::string> mounts() const { return commands_named("mount "); }

    // Private folders left under the root's /tmp, besides the test's target.
    std::vector<std::string> temporary_folders() const {
        // A mount point left under /tmp would appear here, which is how the tests check that it is
        // removed after each run.
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(at("/tmp")))
            if (e.path() != target_) out.push_back(e.path().filename().string());
        return out;
    }

    const std::string target_ = root_ + "/tmp/target";
    std::string source_;
};

TEST_F(Disk, MountsOnlyTheLabelledDisk) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::string mounted;  // fixed path of the node, "" for none
    };
    const fat::Volume data = labelled("DATA");
    const fat::Volume secupd = labelled("SECUPD");
    const fat::Volume secupd2 = labelled("SECUPD2");
    // In each case the expected node is the one the single mount must name. An empty node means no
    // mount and a false result.
    const std::vector<Case> cases = {
        {"sdb DATA, sdc SECUPD",
         [&] {
             usb_disk(0, "sdb", 3, &data);
             usb_disk(1, "sdc", 4, &secupd);
         },
         "/dev/sdc"},
        {"sg10 sorts before sg2",
         [&] {
             // sg entries are taken in name order, where sg10 precedes sg2, so sdc is tried first
             // and taken although its label reads SECUPD2.
             usb_disk(2, "sdb", 3, &secupd);
             usb_disk(10, "sdc", 4, &secupd2);
         },
         "/dev/sdc"},
        {"sdb without a label, its first partition SECUPD",
         [&] {
             // sdb itself has no label, so its first partition is read and mounted instead.
             usb_disk(0, "sdb", 3, nullptr);
             secupd.write(at("/dev/sdb1"));
         },
         "/dev/sdb1"},
        {"an sg device without a disk is skipped",
         [&] {
             usb_disk(0, "sdb", 3, &secupd);
             fs::create_directories(at("/sys/class/scsi_generic/sg1"));
             file("/dev/sg1", "");
             // sg1 has a sysfs folder and a node, but its answers name no disk, so the search
             // moves on to sg0's sdb.
             sg_scsi_id lone{};
             lone.host_no = 9;
             fake_.set_scsi_answers("/dev/sg1", {1, lone, std::nullopt, std::nullopt});
         },
         "/dev/sdb"},
        {"a disk on a host that is not emulated is not searched",
         [&] {
             usb_disk(0, "sdb", 3, &secupd);
             // With these answers for sg0, its disk stays out of the search, so nothing is mounted
             // and the call fails.
             fake_.set_scsi_answers("/dev/sg0", {0, sg_scsi_id{}, std::nullopt, std::nullopt});
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the fake devices and the last copy keeps each case from seeing earlier disks or
        // files.
        fs::remove_all(at("/dev"));
        fs::remove_all(at("/sys"));
        fs::remove_all(target_ + "/kob");
        c.setup();
        // Mount commands pile up across cases, so only those issued after this count belong to
        // this case.
        const size_t before = mounts().size();
        const bool copied = mount_and_copy();
        const auto all = mounts();
        const std::vector<std::string> now(all.begin() + static_cast<long>(before), all.end());
        if (c.mounted.empty()) {
            EXPECT_FALSE(copied);
            EXPECT_TRUE(now.empty());
            continue;
        }
        ASSERT_EQ(now.size(), 1u);
        // rfind at position 0 is a prefix test: the mount point begins /tmp/SECUPD. and its suffix
        // varies.
        EXPECT_EQ(now[0].rfind("mount -t vfat -o " + std::string(kSafeOptions) + " " +
                                   at(c.mounted) + " " + at("/tmp/SECUPD."),
                               0),
                  0u)
            << now[0];
        EXPECT_TRUE(copied);
        EXPECT_EQ(kp::test::read_file(target_ + "/kob/KOBCtrl.xml"),
                  "<ALLOW_UPDATES>NO</ALLOW_UPDATES>");
        EXPECT_EQ(kp::test::read_file(target_ + "/kob/img/logo.png"), "png");
        // Unmounted, and the private mount point is gone.
        EXPECT_EQ(commands_named("umount ").size(), before + 1);
        EXPECT_EQ(temporary_folders(), std::vector<std::string>{});
    }
}

TEST_F(Disk, AnotherLabelIsNotTriedAsAPartition) {
    const fat::Volume other = labelled("OTHER");
    const fat::Volume secupd = labelled("SECUPD");
    usb_disk(0, "sdd", 3, &other);
    secupd.write(at("/dev/sdd1"));
    usb_disk(1, "sde", 4, &secupd);
    EXPECT_TRUE(mount_and_copy());
    // sdd has a label other than SECUPD, so its partition sdd1 is never opened even though it
    // holds SECUPD, and sde is mounted.
    EXPECT_EQ(fake_.scsi_opens("/dev/sdd1"), 0);
    ASSERT_EQ(mounts().size(), 1u);
    EXPECT_NE(mounts()[0].find(at("/dev/sde") + " "), std::string::npos);
}

TEST_F(Disk, NoLabelledDiskGivesUpAfter60Searches) {
    const fat::Volume data = labelled("DATA");
    usb_disk(0, "sdb", 3, &data);
    kp::test::StderrCapture err(dir_ / "stderr.txt");
    EXPECT_FALSE(mount_and_copy());
    const auto lines = messages(err.text());
    EXPECT_TRUE(mounts().empty());
    // Each of the 60 failed searches is followed by a one-second pause and a retry message.
    EXPECT_EQ(sleeps(), std::vector<milliseconds>(60, milliseconds(1000)));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "GetDevice Failed. Re-trying"), 60);
    EXPECT_TRUE(has_message(lines, "Unable to mount SECUPD"));
    EXPECT_EQ(temporary_folders(), std::vector<std::string>{});
    // Nothing was copied, so not even an empty kob folder is made in the target.
    EXPECT_FALSE(fs::exists(target_ + "/kob"));
}

TEST_F(Disk, AFailedMountIsTriedAgain) {
    const fat::Volume secupd = labelled("SECUPD");
    usb_disk(0, "sdb", 3, &secupd);
    int calls = 0;
    program("mount", [&calls, this](const Argv& argv) {
        // The first two mounts fail with a non-zero wait status. The third copies the fake disk
        // into the mount point, its last argument, and succeeds.
        if (++calls < 3) return 32 << 8;
        copy_disk(disk_, argv.back());
        return 0;
    });
    EXPECT_TRUE(mount_and_copy());
    EXPECT_EQ(mounts().size(), 3u);
    // Two failures cost two one-second pauses, and the successful third mount adds none.
    EXPECT_EQ(sleeps(), std::vector<milliseconds>(2, milliseconds(1000)));
}

TEST_F(Disk, ACopyThatNeverWorksFailsAfter60Tries) {
    const fat::Volume secupd = labelled("SECUPD");
    usb_disk(0, "sdb", 3, &secupd);
    fs::remove_all(disk_);  // the disk shows no "kob" folder
    EXPECT_FALSE(mount_and_copy());
    // A copy that finds no kob folder retries 60 times with two-second pauses inside a single
    // mount. It unmounts once at the end and leaves the target empty.
    EXPECT_EQ(sleeps(), std::vector<milliseconds>(60, milliseconds(2000)));
    EXPECT_EQ(commands_named("umount ").size(), 1u);
    EXPECT_TRUE(fs::is_empty(target_));
    EXPECT_EQ(temporary_folders(), std::vector<std::string>{});
}

// The control file is read from the disk and applied first, on its own; the copy follows once,
// whole or not at all, and what it cannot copy costs neither the verdict nor a retry.
TEST_F(Disk, TheControlFileIsAppliedFirstAndAlone) {
    const fat::Volume secupd = labelled("SECUPD");
    usb_disk(0, "sdb", 3, &secupd);
    const std::string no = "<ALLOW_UPDATES>NO</ALLOW_UPDATES>";
    // Longer than the room left in the temporary folder.
    const std::string padded = no + std::string(8192, '\n');
    // The reader skips any number of blanks before a token: a "NO" far into the file, or one
    // whose "N" and "O" lie on either side of the first MiB, holds as one at the start does.
    const std::string late = std::string(3u << 19, '\n') + no;
    // no.find("NO") is 15, so the padding is 2^20 - 16 bytes, putting the N at byte 2^20 - 1 and
    // the O at byte 2^20. In late, 3 << 19 newlines are 1.5 MiB of blanks.
    const std::string across_a_mib = std::string((1u << 20) - no.find("NO") - 1, ' ') + no;
    struct Case {
        Trouble trouble;
        std::string control;              // the disk's control file; empty: none
        std::vector<std::string> copied;  // what the target's "kob" folder holds
        int control_error;                // why the control file was not copied
        int error;                        // why the rest was not copied
    };
    // An empty control string means the disk has no control file. DeepChain, UnreadableImage and
    // NoRoom each stop the rest of the copy with the error given. The control file still arrives
    // unless it is itself too large for the room left.
    const std::vector<Case> cases = {
        {Trouble::None, no, {"KOBCtrl.xml", "img"}, 0, 0},
        {Trouble::None, "", {"img"}, 0, 0},
        {Trouble::None, late, {"KOBCtrl.xml", "img"}, 0, 0},
        {Trouble::None, across_a_mib, {"KOBCtrl.xml", "img"}, 0, 0},
        {Trouble::DeepChain, no, {"KOBCtrl.xml"}, 0, ELOOP},
        {Trouble::UnreadableImage, no, {"KOBCtrl.xml"}, 0, EACCES},
        {Trouble::NoRoom, no, {"KOBCtrl.xml"}, 0, EFBIG},
        {Trouble::NoRoom, padded, {}, EFBIG, EFBIG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "trouble " << static_cast<int>(c.trouble)
                                        << ", control file of " << c.control.size() << " bytes");
        ResetPMPermissionsForTesting();
        fs::remove_all(target_ + "/kob");
        fs::remove_all(disk_);
        disk_file("img/logo.png", "png");
        if (!c.control.empty()) disk_file("KOBCtrl.xml", c.control);
        add_trouble(c.trouble);
        const size_t pauses_before = sleeps().size();
        kp::test::StderrCapture err(dir_ / "stderr.txt");
        bool copied = false;
        with_trouble(c.trouble, [&] { copied = mount_and_copy(); });
        EXPECT_TRUE(copied);
        // No case retries: a partial copy still counts as success, so no pause is added.
        EXPECT_EQ(sleeps().size(), pauses_before);
        // The flags follow the disk's control file even when it could not be copied to the target,
        // as the padded case shows. 14 is 15 with the UPDATES bit cleared.
        EXPECT_EQ(PMPermissionFlags(), c.control.empty() ? 15u : 14u);

        std::vector<std::string> in_kob;
        if (fs::exists(target_ + "/kob")) {
            for (const auto& e : fs::directory_iterator(target_ + "/kob"))
                in_kob.push_back(e.path().filename().string());
        }
        std::sort(in_kob.begin(), in_kob.end());
        EXPECT_EQ(in_kob, c.copied);
        std::vector<std::string> in_target;
        for (const auto& e : fs::directory_iterator(target_))
            in_target.push_back(e.path().filename().string());
        // The target holds only the kob folder, or nothing at all when not even the control file
        // was copied.
        EXPECT_EQ(in_target, c.copied.empty() ? std::vector<std::string>{}
                                              : std::vector<std::string>{"kob"});
        if (c.control_error == 0 && !c.control.empty()) {
            EXPECT_TRUE(kp::test::read_file(target_ + "/kob/KOBCtrl.xml") == c.control);
        }

        const auto lines = messages(err.text());
        const std::string control_line =
            "DEBUG: the control file of " + source_ + " was not copied: ";
        // Each message must appear exactly when its error is non-zero, ending in that errno
        // number.
        EXPECT_EQ(has_message(lines, control_line + std::to_string(c.control_error)),
                  c.control_error != 0);
        const std::string rest_line = "DEBUG: the rest of " + source_ + " was not copied: ";
        EXPECT_EQ(has_message(lines, rest_line + std::to_string(c.error)), c.error != 0);
        EXPECT_EQ(temporary_folders(), std::vector<std::string>{});
    }
}

TEST_F(Disk, TheCopyTakesNoLinksAndNothingButFilesAndFolders) {
    const fat::Volume secupd = labelled("SECUPD");
    usb_disk(0, "sdb", 3, &secupd);
    kp::test::write_file(dir_ / "secret", "secret");
    // link.xml points at a file outside the disk. Neither it nor the fifo may reach the target.
    fs::create_symlink(dir_ / "secret", disk_ + "/kob/link.xml");
    ::mkfifo((disk_ + "/kob/fifo").c_str(), 0600);
    EXPECT_TRUE(mount_and_copy());
    EXPECT_TRUE(fs::exists(target_ + "/kob/KOBCtrl.xml"));
    // symlink_status checks the link itself, so a link left in the target would be seen even if
    // its target were missing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(target_ + "/kob/link.xml")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(target_ + "/kob/fifo")));
}

TEST_F(Disk, WithoutTheSgDriverEveryDiskIsACandidate) {
    // lsmod lists only names that contain sg, not the sg driver itself, so the disk is taken
    // without opening any sg node.
    output("lsmod", "Module                  Size  Used by\nsg_helper 1 0\nxsg 1 0\n");
    const fat::Volume secupd = labelled("SECUPD");
    disk("sdb", 3, &secupd);
    EXPECT_TRUE(mount_and_copy());
    EXPECT_EQ(fake_.scsi_opens("/dev/sg0"), 0);
    ASSERT_EQ(mounts().size(), 1u);
}

TEST_F(Disk, WithoutSysfsTheNumberedSgNodesAreTried) {
    const fat::Volume secupd = labelled("SECUPD");
    usb_disk(3, "sdb", 3, &secupd);
    // With /sys gone, the numbered /dev/sg nodes are tried instead, and sg3 is opened twice on the
    // way.
    fs::remove_all(at("/sys"));
    EXPECT_TRUE(mount_and_copy());
    EXPECT_EQ(fake_.scsi_opens("/dev/sg3"), 2);
}

TEST_F(Disk, OnEsxiTheVolumeIsReachedThroughEsxcli) {
    fake_.set_system_name("VMkernel");
    fs::create_directories(at("/vmfs/volumes"));
    int rescans = 0;
    // argv[3] is the fourth word, rescan or automount. The third rescan comes just before the
    // second automount, so the volume appears then, as a link named SECUPD to a folder holding a
    // copy of the disk.
    program("esxcli", [&rescans, this](const Argv& argv) {
        // The volume appears at the second automount.
        if (argv[3] == "rescan") ++rescans;
        if (argv[3] == "automount" && rescans > 2) {
            fs::create_directories(at("/vmfs/volumes/5f1e-secupd"));
            fs::create_directory_symlink("5f1e-secupd", at("/vmfs/volumes/SECUPD"));
            copy_disk(disk_, at("/vmfs/volumes/5f1e-secupd"));
        }
        return 0;
    });
    EXPECT_TRUE(mount_and_copy());
    // The ESXi mount point ends in a slash and /kob is appended to it, hence the double slash.
    EXPECT_EQ(source_, at("/vmfs/volumes/SECUPD/") + "/kob");
    EXPECT_EQ(kp::test::read_file(target_ + "/kob/KOBCtrl.xml"),
              "<ALLOW_UPDATES>NO</ALLOW_UPDATES>");
    EXPECT_EQ(commands_named("esxcli"),
              (std::vector<std::string>{
                  "esxcli storage filesystem rescan", "esxcli storage filesystem automount",
                  "esxcli storage filesystem rescan", "esxcli storage filesystem rescan",
                  "esxcli storage filesystem automount", "esxcli storage filesystem rescan"}));
    // The volume is looked for twice before it appears, costing two two-second pauses.
    EXPECT_EQ(sleeps(), std::vector<milliseconds>(2, milliseconds(2000)));
    // Never unmounted, and no SCSI node touched.
    EXPECT_TRUE(commands_named("umount").empty());
    // No lsmod call shows that the SCSI search was never entered.
    EXPECT_TRUE(commands_named("lsmod").empty());
}

TEST_F(Disk, OnEsxiWithoutTheUsbDeviceRescansSixtyTimesWithoutPause) {
    fake_.set_system_name("VMkernel");
    // The lsusb listing lacks the device, so each of the 60 rounds runs one esxcli and one lsusb
    // and moves on without a pause.
    output("lsusb", "Bus 001 Device 002: ID 8087:0024 Hub\n");
    EXPECT_FALSE(mount_and_copy());
    EXPECT_EQ(commands_named("esxcli").size(), 60u);
    EXPECT_EQ(commands_named("lsusb").size(), 60u);
    EXPECT_TRUE(sleeps().empty());
}

TEST_F(Disk, EsxiCleanUpRescansUntilTheVolumeIsGone) {
    fake_.set_system_name("VMkernel");
    fs::create_directories(at("/vmfs/volumes/SECUPD"));
    int rescans = 0;
    program("esxcli", [&rescans, this](const Argv&) {
        // The third rescan removes the volume, so the cleanup finds it gone after its third
        // rescan.
        if (++rescans == 3) fs::remove_all(at("/vmfs/volumes/SECUPD"));
        return 0;
    });
    USBDevice device;
    device.label = "SECUPD";
    kp::test::StderrCapture err(dir_ / "stderr.txt");
    EXPECT_TRUE(device.CleanMountedPartition());
    EXPECT_TRUE(has_message(messages(err.text()), "Device Removed, Quitting"));
    EXPECT_EQ(rescans, 3);
    EXPECT_EQ(sleeps(), std::vector<milliseconds>(2, milliseconds(2000)));

    // A volume that stays: five rescans, then false.
    fs::create_directories(at("/vmfs/volumes/SECUPD"));
    // Starting at 100 keeps the removal branch from ever firing, so the volume stays and the
    // cleanup gives up after five rescans.
    rescans = 100;
    EXPECT_FALSE(device.CleanMountedPartition());
    EXPECT_EQ(rescans, 105);
}

// A run asked to stop (the signal came while the BMC answered the begin) begins no copy: no
// folder is made, nothing is listed or mounted.
TEST_F(Disk, AStoppedRunBeginsNoCopy) {
    const fat::Volume secupd = labelled("SECUPD");
    usb_disk(0, "sdb", 3, &secupd);
    const size_t before = events().size();
    // The stop request comes before the call, so CopyPMFiles returns false with the target empty
    // and no command run or folder made.
    kp::request_stop(SIGTERM);
    std::string source;
    std::string target;
    EXPECT_FALSE(CopyPMFiles(source, target));
    EXPECT_EQ(target, "");
    EXPECT_EQ(events().size(), before);
    EXPECT_EQ(temporary_folders(), std::vector<std::string>{});
}

TEST_F(Disk, CleanUpAndUnmountAreNoOpsWhereTheyDoNotApply) {
    USBDevice linux_device;
    // A Linux object has no ESXi volume to clean and nothing mounted, so both return false. The
    // ESXi object reports its fixed mount point without running esxcli.
    EXPECT_FALSE(linux_device.CleanMountedPartition());
    EXPECT_FALSE(linux_device.UnmountDisk());  // nothing mounted
    fake_.set_system_name("VMkernel");
    USBDevice esxi;
    EXPECT_FALSE(esxi.UnmountDisk());
    EXPECT_EQ(esxi.GetMountPoint(), at("/vmfs/volumes/SECUPD/"));
    EXPECT_TRUE(commands_named("esxcli").empty());
    EXPECT_TRUE(commands_named("umount").empty());
}

TEST_F(Disk, CommandOutputIsCutAt512BytesAndAtAZeroByte) {
    USBDevice device;
    output("tool", std::string(600, 'a'));
    // Output past 512 bytes is dropped, and a zero byte ends it early. The recorded command joins
    // its arguments with single spaces.
    EXPECT_EQ(device.executeCmd({"tool", "-x"}), std::string(512, 'a'));
    output("tool", std::string("ab\0cd", 5));
    EXPECT_EQ(device.executeCmd({"tool"}), "ab");
    EXPECT_EQ(commands_named("tool"), (std::vector<std::string>{"tool -x", "tool"}));
}

TEST_F(Disk, DeviceNames) {
    struct Case {
        const char* prefix;
        int index;
        bool numeric;
        std::string expected;
    };
    // Letter names count in bijective base 26. 0 to 25 are a to z, 26 to 701 are the 676 names aa
    // to zz, and 702 to 18277 are the 17576 three-letter names.
    for (const Case& c : std::vector<Case>{{nullptr, 7, true, "/dev/sg7"},
                                           {"/dev/sd", 0, false, "/dev/sda"},
                                           {"/dev/sd", 25, false, "/dev/sdz"},
                                           {"/dev/sd", 26, false, "/dev/sdaa"},
                                           {"/dev/sd", 701, false, "/dev/sdzz"},
                                           {"/dev/sd", 702, false, "/dev/sdaaa"},
                                           {"/dev/sd", 18277, false, "/dev/sdzzz"},
                                           {"/dev/sd", 18278, false, "/dev/sdxxxx"}}) {
        EXPECT_EQ(USBDevice::MakeDeviceName(c.prefix, c.index, c.numeric), c.expected);
    }
}

}  // namespace
}  // namespace secupd_test
