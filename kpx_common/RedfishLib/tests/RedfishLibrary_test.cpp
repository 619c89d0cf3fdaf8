#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "KPXRedfishCRUD.h"
#include "KPXRedfishIFBuilder.h"
#include "redfish_fixture.h"

namespace {

using kp::test::SimRedfish;
using redfish_test::RedfishTest;

class RedfishLibrary : public RedfishTest {};

TEST_F(RedfishLibrary, ASecondInitializeIsRefusedAndTheLibraryStaysUsable) {
    SimRedfish sim;
    InitializeTrusting(sim.ca_file());
    EXPECT_EQ(API_KPX_REDFISH::Initialize("other.log"), RF_GENERAL_FAILURE);
    EXPECT_TRUE(API_KPX_REDFISH::IsInitialized());
    IKPXRedfishBasicAuthMethod* basic = nullptr;
    EXPECT_EQ(API_KPX_REDFISH::CreateRedfishBasicAuthIF("u", "p", &basic), 0);
    ASSERT_NE(basic, nullptr);
    EXPECT_EQ(basic->getUserName(), "u");
    EXPECT_EQ(basic->getPassword(), "p");
    delete basic;
    EXPECT_FALSE(kp::test::file_exists(dir_ / "other.log"));
    EXPECT_EQ(CountLog("CreateRedfishBasicAuthIF Ret Code = 0"), 1u);
}

TEST_F(RedfishLibrary, WithoutTheHttpLibraryTheLogIsThereAndEveryBuilderRefuses) {
    platform_.on_shell_capture([](const std::string&) { return kp::ShellOutput{256, ""}; });
    EXPECT_EQ(API_KPX_REDFISH::Initialize("debug_status.log"), RF_HTTP_LIBRARY_MISSING);
    EXPECT_FALSE(API_KPX_REDFISH::IsInitialized());
    EXPECT_TRUE(kp::test::file_exists(dir_ / "debug_status.log"));
    IKPXRedfishBasicAuthMethod* basic = nullptr;
    EXPECT_EQ(API_KPX_REDFISH::CreateRedfishBasicAuthIF("u", "p", &basic), RF_NOT_INITIALIZED);
    EXPECT_EQ(basic, nullptr);
    EXPECT_EQ(CountLog("CreateRedfishBasicAuthIF Ret Code = 57354"), 1u);
    // A later attempt may succeed once the library is there.
    platform_.on_shell_capture([](const std::string&) {
        return kp::ShellOutput{0, redfish_test::kSystemCurlListing};
    });
    EXPECT_EQ(API_KPX_REDFISH::Initialize("debug_status.log"), 0);
}

TEST_F(RedfishLibrary, FinalizeEndsTheInitialisedStateWhoeverInitialised) {
    EXPECT_EQ(API_KPX_REDFISH::Finalize(), 0);
    EXPECT_FALSE(API_KPX_REDFISH::IsInitialized());
    ASSERT_EQ(API_KPX_REDFISH::Initialize("debug_status.log"), 0);
    EXPECT_EQ(API_KPX_REDFISH::Finalize(), 0);
    EXPECT_FALSE(API_KPX_REDFISH::IsInitialized());
    EXPECT_EQ(API_KPX_REDFISH::Initialize("debug_status.log"), 0);  // the library loads again
}

TEST_F(RedfishLibrary, TheBuilderFrameChecksInOrderAndLeavesNothingOnFailure) {
    ASSERT_EQ(API_KPX_REDFISH::Initialize("debug_status.log"), 0);
    IKPXRedfishBasicAuthMethod* out = nullptr;
    bool made = false;
    auto make = [&]() -> IKPXRedfishBasicAuthMethod* {
        made = true;
        return new (std::nothrow) KPXImplRedfishBasicAuthMethod("u", "p");
    };
    EXPECT_EQ(redfish_builder::Build<IKPXRedfishBasicAuthMethod>("Probe", nullptr, make),
              RF_INVALID_PARAMETER);
    EXPECT_FALSE(made);
    EXPECT_EQ(redfish_builder::Build<IKPXRedfishBasicAuthMethod>(
                  "Probe", &out, [] { return static_cast<IKPXRedfishBasicAuthMethod*>(nullptr); }),
              RF_ALLOCATION_FAILED);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(CountLog("Probe Ret Code = 57348"), 1u);
}

TEST_F(RedfishLibrary, AQueryOfABuilderRunsWithoutTheLibraryMutex) {
    ASSERT_EQ(API_KPX_REDFISH::Initialize("debug_status.log"), 0);
    IKPXRedfishBasicAuthMethod* out = nullptr;
    IKPXRedfishBasicAuthMethod* inner = nullptr;
    // The query builds another object (as a link refresh would): no self-deadlock.
    int code = redfish_builder::Build<IKPXRedfishBasicAuthMethod>(
        "Outer", &out,
        [] { return new (std::nothrow) KPXImplRedfishBasicAuthMethod("u", "p"); },
        [&] { return API_KPX_REDFISH::CreateRedfishBasicAuthIF("a", "b", &inner); });
    EXPECT_EQ(code, 0);
    ASSERT_NE(out, nullptr);
    ASSERT_NE(inner, nullptr);
    delete out;
    delete inner;
    out = nullptr;
    // A failing query passes its code on; a Finalize during the query ends the build.
    EXPECT_EQ(redfish_builder::Build<IKPXRedfishBasicAuthMethod>(
                  "Outer", &out, [] { return static_cast<IKPXRedfishBasicAuthMethod*>(nullptr); },
                  [] { return int{RF_SERVICE_RESOURCE_MISSING}; }),
              RF_SERVICE_RESOURCE_MISSING);
    EXPECT_EQ(redfish_builder::Build<IKPXRedfishBasicAuthMethod>(
                  "Outer", &out, [] { return static_cast<IKPXRedfishBasicAuthMethod*>(nullptr); },
                  [] { return API_KPX_REDFISH::Finalize(); }),
              RF_NOT_INITIALIZED);
    EXPECT_EQ(out, nullptr);
}

// The dynamic section of this test program names no libcurl: it is loaded, never linked.
TEST_F(RedfishLibrary, TheProgramIsNotLinkedAgainstTheHttpLibrary) {
    std::string image = kp::test::read_file("/proc/self/exe");
    ASSERT_GE(image.size(), sizeof(Elf64_Ehdr));
    Elf64_Ehdr eh;
    std::memcpy(&eh, image.data(), sizeof eh);
    ASSERT_EQ(std::memcmp(eh.e_ident, ELFMAG, SELFMAG), 0);
    ASSERT_EQ(eh.e_ident[EI_CLASS], ELFCLASS64);
    auto section = [&](size_t i) {
        Elf64_Shdr sh;
        std::memcpy(&sh, image.data() + eh.e_shoff + i * eh.e_shentsize, sizeof sh);
        return sh;
    };
    std::vector<std::string> needed;
    for (size_t i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr sh = section(i);
        if (sh.sh_type != SHT_DYNAMIC) continue;
        Elf64_Shdr strings = section(sh.sh_link);
        for (size_t off = 0; off + sizeof(Elf64_Dyn) <= sh.sh_size; off += sizeof(Elf64_Dyn)) {
            Elf64_Dyn d;
            std::memcpy(&d, image.data() + sh.sh_offset + off, sizeof d);
            if (d.d_tag == DT_NEEDED) {
                needed.emplace_back(image.data() + strings.sh_offset + d.d_un.d_val);
            }
        }
    }
    ASSERT_FALSE(needed.empty());
    for (const auto& n : needed) EXPECT_EQ(n.find("libcurl"), std::string::npos) << n;
}

}  // namespace
