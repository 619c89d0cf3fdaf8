/*
 * Tests the executable's file name and the release-build decision under a fake platform for each
 * path case, and checks that the line printers add exactly one line feed.
 */
#include "utility.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "fake_platform.h"

namespace {

// In a build without release behaviour, is_release_build is expected to be false for every path,
// whatever the case says.
constexpr bool kReleaseBehaviour = KP_RELEASE_BEHAVIOUR != 0;

struct ExeCase {
    std::optional<std::string> path;
    std::string file_name;
    bool release;  // with release behaviour built in
};

// A file name exactly "SelfExtractable_deb" is not a release; the lower-case name, the .BIN name
// and use as a directory are. "/", the name ending in a raw high byte and an unknown path give an
// empty name.
const ExeCase kExeCases[] = {
    {"/tmp/Pkg_A00.BIN", "Pkg_A00.BIN", true},
    {"/opt/pkgs/SelfExtractable_deb", "SelfExtractable_deb", false},
    {"SelfExtractable_deb", "SelfExtractable_deb", false},
    {"/tmp/selfextractable_deb", "selfextractable_deb", true},
    {"/tmp/SelfExtractable_deb.BIN", "SelfExtractable_deb.BIN", true},
    {"/tmp/SelfExtractable_deb/Pkg", "Pkg", true},
    {"/", "", true},
    {"/tmp/Pkg\xFF", "", true},
    {std::nullopt, "", true},
};

TEST(Executable, FileNameAndBuildMode) {
    for (const auto& c : kExeCases) {
        SCOPED_TRACE(c.path.value_or("(unknown)"));
        // Each case gets its own fake, with a root that does not exist and the case's executable
        // path, or no path.
        kp::test::FakePlatform fake("/nonexistent-root", c.path);
        EXPECT_EQ(kp::exe_file_name(), c.file_name);
        EXPECT_EQ(kp::is_release_build(), kReleaseBehaviour && c.release);
    }
}

TEST(PrintLine, AddsOneLineFeed) {
    // "a\nb" shows that line feeds inside the text are kept and only one is added at the end.
    for (const std::string text : {"", "Installation Failed", "a\nb"}) {
        testing::internal::CaptureStdout();
        kp::print_line(text);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), text + "\n");
    }
    std::ostringstream out;
    kp::write_line(out, "x");
    EXPECT_EQ(out.str(), "x\n");
}

}  // namespace
