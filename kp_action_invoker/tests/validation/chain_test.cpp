// The fake plug-in's inventory run followed by validation, as a driver runs them: three roads
// with their codes, messages and validation.xml, printed for whoever runs this test verbosely.
#include <gtest/gtest.h>

#include <iostream>
#include <ostream>
#include <string>

#include "../plugin_run_fixture.h"
#include "inventory_run.h"
#include "kp_validation_module.h"
#include "validation_documents.h"

namespace {

using kp::test::ValidationDevice;
using kp::test::ValidationDocument;

// The message for a package newer than the installed firmware, with a leading blank and spaced
// line breaks; the ok road expects exactly this text, and the hard_dep road expects it after a
// line feed, followed by the unmet requirement.
const std::string kNewer =
    " The version of this Update Package is newer than the currently installed version. \n   "
    "Software application name: Fake Device firmware \n   Package version: 2.0.0 \n   Installed "
    "version: 1.0.0";

// The document of a machine the package fits: the package's FakeOS entry, device 4242 newer.
std::string fitting_document() {
    // Built with the same builder the writer is checked against, so the expected bytes are those
    // of one device validated as an info record (result true) with compare state 1.
    ValidationDocument doc;
    doc.system_id = "0x0A1B";
    doc.operating_systems = {{"", "0", "0", "0", "0", "x64", "FakeOS"}};
    doc.devices = {ValidationDevice{"Fake Device", "4242", "", "", "", "", "Fake Device firmware",
                                    "1.0.0", "FRMW", "2.0.0", true, "info", kNewer}};
    doc.compare_state = 1;
    return kp::test::validation_xml(doc);
}

// One road: the fake plug-in scenario to run, the expected outcome code, the expected user message
// and the whole expected validation.xml.
struct ChainRoad {
    const char* scenario;
    uint8_t code;
    std::string message;
    std::string document;
};

// Lets gtest name a failing road by its scenario instead of dumping its bytes.
void PrintTo(const ChainRoad& road, std::ostream* out) {
    *out << road.scenario;
}

class Chain : public kp::test::PluginRunTest, public ::testing::WithParamInterface<ChainRoad> {};

TEST_P(Chain, InventoryThenValidation) {
    const ChainRoad& road = GetParam();
    kp::test::install_fake_plugin(work());
    // The scenario decides what the fake plug-in's inventory reports, which is all that separates
    // the three roads.
    kp::test::ScopedFakePluginEnv env(road.scenario, dirs.record_path());
    // Validation reads the documents the inventory run leaves in the work folder, so a failed
    // inventory stops the road here instead of producing misleading codes.
    ASSERT_FALSE(kp::invoke_inventory(context, work()).failed);
    const kp::ValidationOutcome outcome = kp::validate_package(context);
    const std::string document = read("validation.xml");
    // Printed before the expectations so that a failing road still shows the code, message and
    // document it produced.
    std::cout << "---- scenario " << road.scenario << ": code " << int{outcome.code}
              << "\n---- message:\n"
              << outcome.message << "\n---- validation.xml:\n"
              << document;
    EXPECT_EQ(outcome.code, road.code);
    EXPECT_EQ(outcome.message, road.message);
    EXPECT_EQ(document, road.document);
}

// wrong_system ends with code 5, a document with no operating systems and no devices, the refusal
// text as its system message and compare state -1.
INSTANTIATE_TEST_SUITE_P(
    FakePlugin, Chain,
    ::testing::Values(
        ChainRoad{"ok", 0, kNewer, fitting_document()},
        ChainRoad{"hard_dep", 4,
                  "\n" + kNewer +
                      "\nThe Update process cannot proceed till the following requirements are "
                      "met. \n   Software Name: Fake Device \n   Current version: 0.9.0 \n   "
                      "Required version:  1.0.0",
                  fitting_document()},
        ChainRoad{
            "wrong_system", 5, "This Update Package is not compatible with your system.",
            kp::test::validation_xml({"0x9999",
                                      {},
                                      "This Update Package is not compatible with your system.",
                                      {},
                                      -1})}),
    [](const auto& test_info) { return std::string(test_info.param.scenario); });

}  // namespace
