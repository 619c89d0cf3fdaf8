// The install-path argument: the template of PIEConfig.xml's InstallPath feature with the
// user's folder put in place of its "$WORD$" placeholder.
#include "install_path.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "files.h"
#include "temp_dir.h"
#include "test_logger.h"

namespace {

// With a pattern, the text is placed unescaped in the InstallPath feature's commandLine value.
// With nullopt, the PIEConfig element is left empty, which is the case the NoFeature row relies
// on.
std::string config_with(const std::optional<std::string>& pattern) {
    std::string feature;
    if (pattern) {
        feature = "<FeatureSet><Feature name=\"InstallPath\"><commandLine value=\"" + *pattern +
                  "\"/></Feature></FeatureSet>";
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PIEConfig>" + feature + "</PIEConfig>\n";
}

// One parameter row. An empty install_path means the call is expected to refuse with code 1; any
// other value means it is expected to succeed with code 0 (see the check on result.code).
struct TemplateRow {
    const char* name;
    std::string component_type;
    std::optional<std::string> config;  // nullopt: no PIEConfig.xml
    std::string install_path;           // empty: refused
    // The final debug entry the call must log. Only the first entry and this one are checked.
    std::string last_line;
};

// Each successful row has folder "/opt/app" replacing the span from the first "$" through the next
// "$". For example, "--prefix=$PATH$/bin" gives "--prefix=/opt/app/bin". The "apac" row shows that
// the component type must match "APAC" in case as well.
const TemplateRow kRows[] = {
    {"PlaceholderReplaced", "APAC", config_with("--prefix=$PATH$/bin"), "--prefix=/opt/app/bin",
     "Appln Installpath : [--prefix=/opt/app/bin]"},
    {"NothingAfterThePlaceholder", "APAC", config_with("-p $DIR$"), "-p /opt/app",
     "Appln Installpath : [-p /opt/app]"},
    {"DollarFirst", "APAC", config_with("$PATH$/bin"), "", "Installpath not able to find $PATH!!!"},
    {"NoDollar", "APAC", config_with("--prefix="), "", "Installpath not able to find $PATH!!!"},
    {"OneDollar", "APAC", config_with("--prefix=$PATH"), "",
     "Installpath not able to find PATH$!!!"},
    {"AdjacentDollars", "APAC", config_with("--prefix=$$"), "",
     "Installpath not able to find PATH$!!!"},
    {"NoFeature", "APAC", config_with(std::nullopt), "",
     "InstallPath tag is not found in PIEConfig.xml!!!"},
    {"NoConfiguration", "APAC", std::nullopt, "", "Parsing PIEConfig.xml failed!!! ()"},
    {"Firmware", "FRMW", config_with("--prefix=$PATH$"), "",
     "Install Path option is supported only in application KOB."},
    {"TypeComparedExactly", "apac", config_with("--prefix=$PATH$"), "",
     "Install Path option is supported only in application KOB."},
};

// Lets gtest show a failing row by its name instead of dumping the struct's bytes.
void PrintTo(const TemplateRow& row, std::ostream* out) {
    *out << row.name;
}

class InstallPath : public ::testing::TestWithParam<TemplateRow> {
public:
    kp::test::TempDir work;
    // Members are built in order, so the temporary folder exists before the chdir into it. They
    // are destroyed in reverse order, so the old folder is restored before the temporary one is
    // removed.
    kp::test::ScopedChdir cd{work.path()};
    kp::test::ScopedTestLogger logger;
};

TEST_P(InstallPath, FormsThePathOrSaysWhyNot) {
    const TemplateRow& row = GetParam();
    // PIEConfig.xml goes into the current folder, where the call is expected to look. The
    // NoConfiguration row writes nothing here.
    if (row.config) kp::test::write_file(work / "PIEConfig.xml", *row.config);
    const kp::InstallPathResult result =
        kp::form_application_install_path(row.component_type, "/opt/app");
    EXPECT_EQ(result.code, row.install_path.empty() ? 1 : 0);
    EXPECT_EQ(result.install_path, row.install_path);
    const std::vector<std::string> lines = logger.debug_entries();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "form_application_install_path - begin ().");
    EXPECT_EQ(lines.back(), row.last_line);
}

// Test names come from the row names, such as
// Templates/InstallPath.FormsThePathOrSaysWhyNot/NoDollar, so row names must stay valid
// identifiers and unique.
INSTANTIATE_TEST_SUITE_P(Templates, InstallPath, ::testing::ValuesIn(kRows),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

}  // namespace
