/*
 * Checks that parse_package_xml reads the package description from the recorded executable's
 * archive into the same SoftwareComponent across compression methods, stub layouts and zip64. On
 * each failure it leaves an empty model with a logged reason, and in debug behaviour it reads the
 * current folder instead. pre_install_check builds on a loaded controller: it makes a work folder,
 * extracts into it, lifts the l64 folder, runs chmod through platform, changes into the folder,
 * and returns false on success with prepared set, after which a second call adds nothing to the
 * logs. Failed steps return true and leave prepared unset; one case denies chdir in a child
 * process through a seccomp filter.
 */
#include "selfextractable_controller.h"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "archive_fixture.h"
#include "dirs.h"
#include "fake_plugin.h"
#include "package_documents.h"
#include "package_extraction.h"
#include "package_update_elements.h"

namespace {

namespace fs = std::filesystem;
namespace tz = kp::test::zip;
using kp::SoftwareComponent;
using kp::test::PackageBuilder;
using Names = std::vector<std::string>;

// Parses the sample description on each call. On failure the test fails and an empty component is
// returned, so later comparisons still run.
SoftwareComponent sample_component() {
    std::optional<SoftwareComponent> c = kp::parse_software_component(kp::test::sample_package_xml());
    EXPECT_TRUE(c.has_value());
    return c.value_or(SoftwareComponent{});
}

// load captures stdout around parse_package_xml and checks that parsing leaves payload_files,
// work_folder and prepared untouched. The PreInstallCheck tests below show pre_install_check
// setting work_folder and prepared.
class PackageLoading : public kp::test::ArchiveTest {
protected:
    // parse_package_xml with what it printed.
    kp::SelfExtractableController load(std::string& printed) {
        testing::internal::CaptureStdout();
        kp::SelfExtractableController c = kp::parse_package_xml();
        printed = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(c.payload_files.empty());
        EXPECT_TRUE(c.work_folder.empty());
        EXPECT_FALSE(c.prepared);
        return c;
    }
};

// One placement of the archive in the package file: the bytes before it, and whether its offsets
// count from the archive's start or the file's start.
struct Layout {
    const char* name;
    std::string stub;
    tz::Offsets offsets;
};

// 4 methods × 3 layouts × 2 central directory kinds give 24 packages, and each must load silently
// into the same model.
TEST_F(PackageLoading, SameModelFromEveryMethodAndLayout) {
    const SoftwareComponent expected = sample_component();
    const Layout layouts[] = {{"no stub", "", tz::Offsets::FromArchive},
                              {"archive offsets", "\x7f" "ELF executable", tz::Offsets::FromArchive},
                              {"file offsets", "\x7f" "ELF executable", tz::Offsets::FromFile}};
    for (tz::Method method :
         {tz::Method::Stored, tz::Method::Deflate, tz::Method::Bzip2, tz::Method::Zstd}) {
        for (const Layout& layout : layouts) {
            for (bool zip64 : {false, true}) {
                SCOPED_TRACE(testing::Message() << static_cast<int>(method) << ", " << layout.name
                                                << (zip64 ? ", zip64" : ""));
                record(PackageBuilder()
                           .stub(layout.stub)
                           .method(method)
                           .layout({.offsets = layout.offsets, .zip64 = zip64})
                           .package_xml(kp::test::sample_package_xml())
                           .version_text("1.2.3\n"));
                std::string printed;
                kp::SelfExtractableController c = load(printed);
                EXPECT_EQ(printed, "");
                EXPECT_TRUE(c.package == expected);
            }
        }
    }
    // The logger keeps the description text; it is checked here after the last load.
    EXPECT_NE(logger.logger().package_xml_text().find("SoftwareComponent"), std::string::npos);
    EXPECT_TRUE(debug_has("parse_package_xml() - Successully read package.xml"));
}

TEST_F(PackageLoading, FailuresLeaveTheEmptyModel) {
    struct Case {
        const char* name;
        std::function<void(PackageLoading&)> setup;
        const char* printed;
        const char* line;  // in the debug log
    };
    // Only the missing archive prints to stdout. A single "<" cannot be decoded. Every case's
    // debug log ends with the End line, so each failure path still reaches the end of
    // parse_package_xml.
    const Case cases[] = {
        {"no archive",
         [](PackageLoading& t) {
             kp::test::write_file(t.package_path(), "an executable alone");
             kp::record_executable();
         },
         "Result is: invalid Zip archive: Could not find central directory end\n",
         "parse_package_xml() - Buffered Reader failed to open file"},
        {"no package.xml",
         [](PackageLoading& t) { t.record(PackageBuilder().version_text("1")); }, "",
         "parse_package_xml() - Filed to read package.xml from ziparchive"},
        {"damaged package.xml",
         [](PackageLoading& t) {
             tz::ZipWriter w;
             // A UTF-16 little-endian description whose stored checksum is wrong, so the read
             // fails before any decoding.
             w.add({.name = "package.xml",
                    .data = kp::test::utf16_bytes(kp::test::sample_package_xml(),
                                                  kp::test::ByteOrder::Little),
                    .damage = {.crc = true}});
             t.record(w);
         },
         "",
         "parse_package_xml() - Failed to read package.xml: invalid Zip archive: Invalid checksum"},
        {"undecodable package.xml",
         [](PackageLoading& t) { t.record(PackageBuilder().package_xml_bytes("<")); }, "",
         "parse_package_xml() - Failed to decode package.xml"},
        {"refused package.xml",
         [](PackageLoading& t) {
             // A well-formed description with rebootRequired set to "maybe" fails in the parse
             // step, after decoding succeeds.
             t.record(PackageBuilder().package_xml(kp::test::replace_once(
                 kp::test::sample_package_xml(), R"(rebootRequired="true")",
                 R"(rebootRequired="maybe")")));
         },
         "", "parse_package_xml() - Failed to parse package xml"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup(*this);
        std::string printed;
        kp::SelfExtractableController loaded = load(printed);
        EXPECT_EQ(printed, c.printed);
        EXPECT_TRUE(loaded.package == SoftwareComponent{});
        EXPECT_TRUE(debug_has(c.line));
        EXPECT_EQ(logger.debug_entries().back(), "parse_package_xml() - End");
    }
}

// Without an executable path, parsing logs only its start, the build mode and End twice, with no
// read attempt in between.
TEST_F(PackageLoading, WithoutAnExecutableTheEndIsLoggedTwice) {
    forget_executable();
    std::string printed;
    kp::SelfExtractableController c = load(printed);
    EXPECT_TRUE(c.package == SoftwareComponent{});
    EXPECT_EQ(logger.debug_entries(),
              (Names{"parse_package_xml() - Begin", "parse_package_xml() - Build mode is release.",
                     "parse_package_xml() - End", "parse_package_xml() - End"}));
}

// Two entries are named package.xml: the later one is the description loaded, and extraction
// leaves its bytes in out/package.xml.
TEST_F(PackageLoading, TheLaterOfTwoDescriptionsIsLoadedAndExtracted) {
    const std::string later = kp::test::replace_once(kp::test::sample_package_xml(),
                                                     R"(releaseID="R7K2P")", R"(releaseID="LATER")");
    tz::ZipWriter w;
    w.file("package.xml", kp::test::utf16_bytes(kp::test::sample_package_xml(),
                                                kp::test::ByteOrder::Little));
    w.file("package.xml", kp::test::utf16_bytes(later, kp::test::ByteOrder::Little));
    record(w);
    std::string printed;
    EXPECT_EQ(load(printed).package.release_id, "LATER");
    fs::create_directory(root / "out");
    ASSERT_EQ(kp::extract_package_to_dir(root / "out"), kp::ExtractStatus::Success);
    EXPECT_EQ(kp::test::read_file(root / "out/package.xml"),
              kp::test::utf16_bytes(later, kp::test::ByteOrder::Little));
}

TEST_F(PackageLoading, DebugBehaviourReadsTheCurrentFolder) {
    platform.set_executable_path(root / "SelfExtractable_deb");
    fs::create_directory(root / "scratch");
    kp::test::ScopedChdir inside(root / "scratch");
    std::string printed;
    EXPECT_TRUE(load(printed).package == SoftwareComponent{});
    EXPECT_EQ(logger.logger().temp_dir(), root / "scratch");
    EXPECT_TRUE(debug_has("parse_package_xml() - Package.xml path is: " + root / "scratch/package.xml"));
    EXPECT_TRUE(debug_has("parse_package_xml() - Failed to open package.xml"));

    // Once the folder holds the UTF-16 sample, the same call yields the sample model.
    kp::test::write_utf16_file(root / "scratch/package.xml", kp::test::sample_package_xml());
    EXPECT_TRUE(load(printed).package == sample_component());
}

TEST(FrameworkVersion, IsTheFixedText) {
    EXPECT_EQ(kp::framework_version_text(), "Update Package version : 25.04.00.725");
}

// Only "Version.txt" with that exact case is opened, and "version.txt" gives the error text "file
// not found". The archive is opened from the executable file held by the FileManager.
TEST_F(PackageLoading, VersionEntryIsFoundByItsExactName) {
    for (const char* name : {"Version.txt", "version.txt"}) {
        SCOPED_TRACE(name);
        tz::ZipWriter w;
        w.file(name, "Version 1.0\nline two\n");
        record(w, {.stub = "stub"});
        kp::with_file_manager([&](kp::FileManager& record) {
            kp::zip::Result<kp::zip::Archive> archive = kp::zip::Archive::open(record.exe_file.get());
            ASSERT_TRUE(archive.ok());
            kp::zip::Result<kp::zip::EntryReader> entry = kp::open_version_entry(*archive);
            ASSERT_EQ(entry.ok(), std::string(name) == "Version.txt");
            if (!entry.ok()) {
                EXPECT_EQ(entry.error().text(), "file not found");
                return;
            }
            char buffer[64];
            kp::zip::Result<size_t> n = entry->read(buffer, sizeof buffer);
            ASSERT_TRUE(n.ok());
            EXPECT_EQ(std::string(buffer, *n), "Version 1.0\nline two\n");
        });
    }
}

// uid 0 maps to root, and a uid with no account entry gives "unknown".
TEST(UserName, UnknownWithoutAnEntry) {
    EXPECT_EQ(kp::user_name_of(0), "root");
    EXPECT_EQ(kp::user_name_of(0x7ffffff0), "unknown");
}

// Each test gets a scratch folder to start in and a platform whose commands report 0.
class PreInstallCheck : public kp::test::ArchiveTest {
protected:
    PreInstallCheck() {
        fs::create_directory(root / "scratch");
        platform.on_run([](const std::vector<std::string>&) { return 0; });
    }

    // A package with a description, a PIE configuration, three l64 files (one a second
    // package.xml) and a payload file.
    static PackageBuilder package() {
        return PackageBuilder()
            .package_xml(kp::test::sample_package_xml())
            .pie_config("<PIEConfig/>")
            .l64_file("tool", "#!/bin/sh\n")
            .l64_file("lib/x.so", "so")
            .l64_file("package.xml", "platform copy")
            .payload_file("image.bin", "firmware");
    }

    // The argument string the support log is expected to show, built from the package name, the
    // support log folder and the current folder.
    static std::string items(kp::test::ScopedTestLogger& l) {
        return "/packagename=\"Pkg_A00.BIN\" /supportlog_dir=\"" + l.logger().support_log_dir() +
               "\" /currentpath=\"" + l.logger().current_dir() + "\"";
    }
};

TEST_F(PreInstallCheck, PreparesTheWorkFolderOnce) {
    record(package());
    kp::test::ScopedChdir inside(root / "scratch");
    kp::SelfExtractableController c = kp::parse_package_xml();
    ASSERT_FALSE(kp::pre_install_check(c, false));
    ASSERT_TRUE(c.prepared);
    // rfind at position 0 is a prefix test, showing the work folder lies under root/tmp/.
    ASSERT_EQ(c.work_folder.rfind(root / "tmp/", 0), 0u);
    EXPECT_EQ(fs::current_path(), c.work_folder);
    EXPECT_EQ(logger.logger().temp_dir(), c.work_folder);
    // l64's files are lifted to the top, the platform package.xml replaces the archive's, the PIE
    // configuration lands as PIEConfig.xml, and the payload keeps its folder.
    EXPECT_EQ(tree(c.work_folder),
              (Names{"PIEConfig.xml", "l64/", "lib/", "lib/x.so", "package.xml", "payload/",
                     "payload/image.bin", "tool"}));
    EXPECT_EQ(kp::test::read_file(c.work_folder + "/package.xml"), "platform copy");
    // Private bits from the extraction; the execute bits come from chmod, here a fake.
    EXPECT_EQ(mode_of(c.work_folder + "/tool") & 07777, 0600u);
    EXPECT_EQ(mode_of(c.work_folder + "/payload") & 07777, 0700u);
    EXPECT_EQ(platform.commands(), (std::vector<Names>{{"chmod", "-R", "+x", c.work_folder}}));

    // Each expected support line is followed by an empty line.
    const std::string support = logger.support_log();
    for (const std::string& line :
         {"Invoking " + c.work_folder + items(logger), std::string("Release ID: R7K2P"),
          std::string("Update Package version : 25.04.00.725"), "Command Line: " + items(logger),
          std::string("User: root"), "Package Source : " + c.work_folder,
          std::string("Extraction success."), std::string("Extraction Success")})
        EXPECT_NE(support.find(line + "\n\n"), std::string::npos) << line;
    EXPECT_NE(logger.main_log().find("Release ID: R7K2P\n\n"), std::string::npos);
    EXPECT_EQ(kp::test::current_umask(), kp::test::kTestUmask);

    // A second call on a prepared controller returns false and adds nothing to the debug or
    // support log.
    const std::string debug = logger.debug_log();
    EXPECT_FALSE(kp::pre_install_check(c, false));
    EXPECT_EQ(logger.debug_log(), debug);
    EXPECT_EQ(logger.support_log(), support);
}

// fakeplug ends at 0755 after the same chmod call that leaves tool at 0600 in the test above, so
// its bits come from its own entry.
TEST_F(PreInstallCheck, FakePluginPackageLandsReadyToRun) {
    record(kp::test::fake_plugin_package());
    kp::test::ScopedChdir inside(root / "scratch");
    kp::SelfExtractableController c = kp::parse_package_xml();
    ASSERT_EQ(c.package.supported_devices.size(), 1u);
    ASSERT_FALSE(kp::pre_install_check(c, false));
    EXPECT_EQ(tree(c.work_folder), (Names{"PIEConfig.xml", "Version.txt", "fakeplug", "l64/",
                                          "package.xml"}));
    EXPECT_EQ(mode_of(c.work_folder + "/fakeplug") & 0777, 0755u);
    EXPECT_EQ(kp::test::read_file(c.work_folder + "/fakeplug"), kp::test::fake_plugin_script());
}

// Each failing step leaves pre_install_check returning true, prepared false, the current folder
// unchanged and no command run. work_folder is set only when the folder was made before the
// failure.
TEST_F(PreInstallCheck, EveryFailedStepFailsTheCheck) {
    struct Case {
        const char* name;
        std::function<void(PreInstallCheck&)> setup;
        bool folder_made;
        const char* support_line;
        const char* main_line;  // nullptr: none asked for
    };
    const Case cases[] = {
        {"work folder not created",
         [](PreInstallCheck& t) {
             t.record(package());
             // With root/tmp gone and root/opt a regular file, no work folder is made and Package
             // Source is logged empty.
             fs::remove_all(t.root / "tmp");
             kp::test::write_file(t.root / "opt", "");
         },
         false, "Package Source : \n", nullptr},
        {"no archive",
         [](PreInstallCheck& t) {
             kp::test::write_file(t.package_path(), "no archive here");
             kp::record_executable();
         },
         true, "Failed to extract the KOB\n", "Failed to extract the KOB\n"},
        {"hostile entry",
         [](PreInstallCheck& t) {
             tz::ZipWriter w;
             w.file("../escape", "x");
             t.record(w);
         },
         true, "Failed to extract the KOB\n", "Failed to extract the KOB\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores what the first case removed or replaced before the next setup runs.
        fs::remove_all(root / "opt");
        fs::create_directories(root / "tmp");
        c.setup(*this);
        kp::test::ScopedChdir inside(root / "scratch");
        kp::SelfExtractableController run;
        EXPECT_TRUE(kp::pre_install_check(run, false));
        EXPECT_FALSE(run.prepared);
        EXPECT_EQ(fs::current_path(), root / "scratch");
        EXPECT_EQ(run.work_folder.empty(), !c.folder_made);
        EXPECT_NE(logger.support_log().find(c.support_line), std::string::npos);
        // The main log, where a silent run's administrator looks, says why the run ended.
        if (c.main_line) {
            EXPECT_NE(logger.main_log().find(c.main_line), std::string::npos);
        }
        EXPECT_NE(logger.support_log().find("User: root"), std::string::npos);
        EXPECT_TRUE(platform.commands().empty());
    }
    EXPECT_FALSE(kp::test::file_exists(root / "escape"));
}

// Makes chdir fail with EACCES in this process; root could otherwise enter any folder.
void deny_chdir() {
    // The filter loads the syscall number, answers chdir with EACCES, and allows every other call.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_chdir, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // PR_SET_NO_NEW_PRIVS lets an unprivileged process install the filter. If either call fails
    // the process exits with 3, which the death test counts as a failure.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        std::_Exit(3);
}

TEST_F(PreInstallCheck, FailedChangeIntoTheWorkFolderFailsTheCheck) {
    record(package());
    kp::test::ScopedChdir inside(root / "scratch");
    // EXPECT_EXIT runs the block in a child process, so the filter stays out of the test process.
    // The exit code carries the verdict: 0 only if the check failed unprepared, with the work
    // folder made and no command run.
    EXPECT_EXIT(
        {
            deny_chdir();
            kp::SelfExtractableController c;
            const bool failed = kp::pre_install_check(c, false);
            std::_Exit(failed && !c.prepared && !c.work_folder.empty() &&
                               platform.commands().empty()
                           ? 0
                           : 1);
        },
        testing::ExitedWithCode(0), "");
}

// In debug behaviour the current folder is the work folder: its l64 content is lifted, chmod runs
// on it, and the support log names it as the package source.
TEST_F(PreInstallCheck, DebugBehaviourPreparesTheCurrentFolder) {
    platform.set_executable_path(root / "SelfExtractable_deb");
    fs::create_directories(root / "scratch/l64");
    kp::test::write_file(root / "scratch/l64/tool", "t");
    kp::test::ScopedChdir inside(root / "scratch");
    kp::SelfExtractableController c;
    EXPECT_FALSE(kp::pre_install_check(c, false));
    EXPECT_TRUE(c.prepared);
    EXPECT_EQ(c.work_folder, root / "scratch");
    EXPECT_EQ(tree(root / "scratch"), (Names{"l64/", "tool"}));
    EXPECT_EQ(platform.commands(), (std::vector<Names>{{"chmod", "-R", "+x", root / "scratch"}}));
    EXPECT_TRUE(debug_has("pre_install_check() - validate pm data"));
    EXPECT_NE(logger.support_log().find("Package Source : " + root / "scratch"), std::string::npos);
}

}  // namespace
