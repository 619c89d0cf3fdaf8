// The release-notes text built from the package description, and the pager: "echo" feeding
// "less" through a pipe, both started without a shell and checked through the recording fake.
#include "release_notes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "fd_io.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace {

using kp::Display;
using Lines = std::vector<std::string>;

// The English text comes first, with a French one beside it. The expected notes contain only the
// English text, never "autre".
std::vector<Display> shown(std::string text) {
    return {{"en", std::move(text)}, {"fr", "autre"}};
}

// Device [1] and the model without a display are left out of the notes, and so is the brand
// without a name. The two "B" brands both list M1 "0A1", and it is printed once. The systems come
// out sorted as "A Z", "B M0", "B M1".
kp::SoftwareComponent sample_package() {
    kp::SoftwareComponent p;
    p.name_text = "NIC Firmware";
    p.release_date = "June 03, 2024";
    p.reboot_required = true;
    p.description_text = "Fixes things.";
    p.supported_devices.resize(3);
    p.supported_devices[0].display = shown("Adapter One");
    p.supported_devices[2].display = shown("Adapter Three");  // [1] has no display
    p.external_additional_info = {shown("More at"), "https://example.invalid/info"};
    kp::Brand b1{shown("B"), {{shown("M1"), "0A1"}, {shown("M0"), "0A2"}, {{}, "0A3"}}, "1", "P"};
    kp::Brand b2{shown("B"), {{shown("M1"), "0A1"}}, "2", "P"};
    kp::Brand a{shown("A"), {{shown("Z"), "0A4"}}, "3", "P"};
    kp::Brand nameless{{}, {{shown("Lost"), "0A5"}}, "4", "P"};
    p.supported_systems.brands = {b1, b2, a, nameless};
    p.supported_operating_systems.resize(2);
    p.supported_operating_systems[0].display = shown("Linux 9");
    p.supported_operating_systems[1].display = shown("ESXi 8");
    p.revision_history = shown("- Fix one.\n- Fix two.");
    p.install_instruction_display = shown("Do not power off.");
    return p;
}

// Each device line and each system line ends in a line feed, the additional-info text and its link
// follow the devices after a blank line, and the systems part is followed by a further blank line
// before the next heading.
TEST(ReleaseNotes, AllTenPartsInOrder) {
    EXPECT_EQ(kp::build_release_notes(sample_package()),
              std::string(kp::kRightsNotice) +
                  "\n\nRelease Title\nNIC Firmware"
                  "\n\nRelease Date\nJune 03, 2024"
                  "\n\nReboot Required\nYES"
                  "\n\nDescription\nFixes things."
                  "\n\nSupported Device(s)\nAdapter One\nAdapter Three\n\nMore at\n"
                  "https://example.invalid/info"
                  "\n\nSupported Systems\nA Z\nB M0\nB M1\n"
                  "\n\nSupported Operating System(s)\nLinux 9\nESXi 8\n"
                  "\n\nFixes / Enhancements\n- Fix one.\n- Fix two."
                  "\n\nImportant Device Information\nDo not power off.");
}

// Each case edits an empty package. Only the tail from "Reboot Required" on is compared with the
// case, and the fixed head before it is checked apart.
TEST(ReleaseNotes, OptionalPartsAndTheirConditions) {
    struct Case {
        const char* what;
        void (*edit)(kp::SoftwareComponent&);
        std::string expected_tail;  // from "\n\nReboot Required" on
    };
    // An empty package still gets "NO", an empty description and the devices heading; the systems,
    // operating systems, fixes and device-information parts are absent.
    const std::string head = "\n\nReboot Required\nNO\n\nDescription\n\n\nSupported Device(s)\n";
    const Case cases[] = {
        {"empty package", [](kp::SoftwareComponent&) {}, head},
        {"link without text",
         [](kp::SoftwareComponent& p) { p.external_additional_info.url = "https://x.invalid"; },
         head + "\nhttps://x.invalid"},
        {"text without link",
         [](kp::SoftwareComponent& p) { p.external_additional_info.display = shown("Ignored"); },
         head},
        {"systems without any model display",
         [](kp::SoftwareComponent& p) {
             // A brand whose only model has no display produces no Supported Systems part at all.
             p.supported_systems.brands = {{shown("B"), {{{}, "0A1"}}, "1", "P"}};
         },
         head},
        {"operating systems without display",
         [](kp::SoftwareComponent& p) { p.supported_operating_systems.resize(2); }, head},
        {"byte order, not letter case",
         [](kp::SoftwareComponent& p) {
             // Sorting compares bytes: 0x42 ("B") before 0x62 ("b") before 0xC3, the first byte of
             // the third name.
             p.supported_systems.brands = {{shown("b"), {{shown("x"), "1"}}, "1", "P"},
                                           {shown("B"), {{shown("y"), "2"}}, "2", "P"},
                                           {shown("\xC3\x89"), {{shown("z"), "3"}}, "3", "P"}};
         },
         head + "\n\nSupported Systems\nB y\nb x\n\xC3\x89 z\n"},
        {"empty revision display", [](kp::SoftwareComponent& p) { p.revision_history = shown(""); },
         head + "\n\nFixes / Enhancements\n"},
    };
    for (const Case& c : cases) {
        kp::SoftwareComponent p;
        c.edit(p);
        const std::string notes = kp::build_release_notes(p);
        const size_t at = notes.find("\n\nReboot Required");
        ASSERT_NE(at, std::string::npos) << c.what;
        EXPECT_EQ(notes.substr(at), c.expected_tail) << c.what;
        EXPECT_EQ(notes.substr(0, at),
                  std::string(kp::kRightsNotice) + "\n\nRelease Title\n\n\nRelease Date\n")
            << c.what;
    }
}

// ---- pager ---------------------------------------------------------------------------------

// The prompt as less must get it, written out here on its own.
const std::string kExpectedLess =
    "-PPage notes with 'less', press 'q' to continue KOB exec; .?ltlines %lt-%lb?L/%L. "
    "?e\\(END\\) :?pB%pB\\%..%t$-PwCtrl-c to interrupt$-P=Release Notes; .?ltlines "
    "%lt-%lb?L/%L. ?e\\(END\\) :?pB%pB\\%..%t";

// F_GETFD fails with EBADF only when the descriptor is not open, so this tells whether the pager
// closed its pipe ends.
bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// Fake "echo" and "less" that act on the descriptors they are given, as the programs would.
struct FakePager {
    // echo writes its argument plus a line feed to the descriptor it was given and reports id 100.
    // less reads its input to the end, records it and reports 200. A failing start returns -1 with
    // errno set, and every wait returns 0.
    explicit FakePager(kp::test::FakePlatform& platform, bool echo_starts, bool less_starts) {
        platform.on_start([=, this](const kp::ChildStart& child) -> int {
            if (child.argv[0] == "echo") {
                if (!echo_starts) return (errno = E2BIG, -1);
                EXPECT_TRUE(kp::write_all(child.stdout_fd, child.argv[1] + "\n"));
                return 100;
            }
            if (!less_starts) return (errno = ENOENT, -1);
            // Everything echo wrote, up to the end: no other writer may hold the pipe.
            std::string input;
            // The callback returns true to keep reading, so this returns only at end of input,
            // when every writing end of the pipe has been closed.
            kp::read_chunks(child.stdin_fd, [&](std::string_view piece) {
                input += piece;
                return true;
            });
            less_input = input;
            less_fd = child.stdin_fd;
            return 200;
        });
        platform.on_wait([](int) { return 0; });
    }
    std::optional<std::string> less_input;
    int less_fd = -1;
};

// The text is full of shell syntax, and it must reach echo as one unchanged argument. LESSSECURE
// and LESS are unset for the test and restored after it.
TEST(ReleaseNotes, PagerFeedsTheTextThroughEchoIntoLessWithItsOwnPrompt) {
    kp::test::TempDir root;
    kp::test::FakePlatform platform(root.str());
    kp::test::ScopedEnvVar secure("LESSSECURE", std::nullopt);
    kp::test::ScopedEnvVar less("LESS", std::nullopt);
    FakePager pager(platform, true, true);
    const std::string text = "Title\n$(reboot) `x` 'quoted' \"double\" ; | > *";
    kp::page_release_notes(text);

    const std::vector<kp::ChildStart> starts = platform.starts();
    // echo gets no input descriptor and no environment. less gets no output descriptor and only
    // LESS.
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].argv, (Lines{"echo", text}));
    EXPECT_EQ(starts[0].stdin_fd, -1);
    EXPECT_TRUE(starts[0].environment.empty());
    EXPECT_EQ(starts[1].argv, Lines{"less"});
    EXPECT_EQ(starts[1].stdout_fd, -1);
    using Env = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(starts[1].environment, (Env{{"LESS", kExpectedLess}}));
    // The length check catches a prompt that is cut short or padded.
    EXPECT_EQ(kExpectedLess.size(), 194u);
    EXPECT_EQ(pager.less_input, text + "\n");
    // LESSSECURE for the package and its later children; LESS for less only.
    ASSERT_NE(::getenv("LESSSECURE"), nullptr);
    EXPECT_STREQ(::getenv("LESSSECURE"), "1");
    EXPECT_EQ(::getenv("LESS"), nullptr);
    EXPECT_EQ(platform.waits(), std::vector<int>{200});  // less only, never echo
    // Both pipe ends must be closed once paging is over.
    EXPECT_FALSE(is_open(starts[0].stdout_fd));
    EXPECT_FALSE(is_open(pager.less_fd));
}

// A failing echo means one start and a failing less means two. Neither prints anything or waits,
// and LESSSECURE is set only on the road where echo started.
TEST(ReleaseNotes, PagerFailuresAreSilent) {
    for (bool echo_starts : {false, true}) {
        SCOPED_TRACE(echo_starts ? "less missing" : "echo cannot start");
        kp::test::TempDir root;
        kp::test::FakePlatform platform(root.str());
        kp::test::ScopedEnvVar secure("LESSSECURE", std::nullopt);
        FakePager pager(platform, echo_starts, false);
        testing::internal::CaptureStdout();
        kp::page_release_notes("notes");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(platform.starts().size(), echo_starts ? 2u : 1u);
        EXPECT_TRUE(platform.waits().empty());
        EXPECT_EQ(::getenv("LESSSECURE") != nullptr, echo_starts);
        // Whichever pipe end each started child was given must be closed after the failure.
        for (const kp::ChildStart& start : platform.starts()) {
            EXPECT_FALSE(is_open(start.stdin_fd >= 0 ? start.stdin_fd : start.stdout_fd));
        }
    }
}

}  // namespace
