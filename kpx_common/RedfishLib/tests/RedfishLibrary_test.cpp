/*
 * Tests the Redfish library's entry points: Initialize and Finalize, the Create builders that make
 * its interface objects, and the IPMI channel those builders use. Each test runs against the
 * fixture's simulated BMC and platform, so shell output, IPMI replies and device opens are
 * scripted and counted. The builder tests check the order of refusals and that a failed build
 * leaves the out pointer null. One test parses this program's own ELF image for the libraries it
 * needs. The last one shows that Finalize drops the channel, so a later IPMI facade opens the
 * device anew.
 */
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include <memory>

#include "KPXImplRedfishSystemInfo.h"
#include "KPXImplUsbnicInterface.h"
#include "KPXRedfishCRUD.h"
#include "KPXRedfishIFBuilder.h"
#include "usb_link_fixture.h"

namespace {

using kp::test::SimRedfish;
using namespace redfish_test;
using Reply = SimBmc::Reply;

// The library opens the debug log itself.
class RedfishLibrary : public UsbLinkTest {
protected:
    RedfishLibrary() : UsbLinkTest(false) {}

    // Makes opening each of the three IPMI device nodes fail, so creating the channel finds no
    // device; the tests call it only after Initialize.
    void NoIpmiDevice() {
        for (const char* node : {"/dev/ipmi0", "/dev/ipmi/0", "/dev/ipmidev/0"}) {
            bmc_.fail_open(node);
        }
    }
};

// InitializeTrusting sets the library up trusting the simulator's CA file. The second Initialize
// returns RF_GENERAL_FAILURE, creates no "other.log" and leaves the library initialised. Builders
// still work and still log their codes.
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
    // Every shell capture returns status 256 with no output, so Initialize finds no HTTP library.
    // It still creates the debug log, but the library stays uninitialised.
    platform_.on_shell_capture([](const std::string&) { return kp::ShellOutput{256, ""}; });
    EXPECT_EQ(API_KPX_REDFISH::Initialize("debug_status.log"), RF_HTTP_LIBRARY_MISSING);
    EXPECT_FALSE(API_KPX_REDFISH::IsInitialized());
    EXPECT_TRUE(kp::test::file_exists(dir_ / "debug_status.log"));
    IKPXRedfishBasicAuthMethod* basic = nullptr;
    EXPECT_EQ(API_KPX_REDFISH::CreateRedfishBasicAuthIF("u", "p", &basic), RF_NOT_INITIALIZED);
    EXPECT_EQ(basic, nullptr);
    // 57354 is the code the builder returned, RF_NOT_INITIALIZED, as the log writes it.
    EXPECT_EQ(CountLog("CreateRedfishBasicAuthIF Ret Code = 57354"), 1u);
    // A later attempt may succeed once the library is there.
    platform_.on_shell_capture([](const std::string&) {
        // With the fixture's curl listing as shell output, the same Initialize call succeeds, so a
        // failed attempt leaves nothing that blocks a retry.
        return kp::ShellOutput{0, redfish_test::kSystemCurlListing};
    });
    EXPECT_EQ(API_KPX_REDFISH::Initialize("debug_status.log"), 0);
}

// Finalize on a library that was never initialised also returns 0. Initialize then works again
// after each Finalize.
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
    // A null out parameter is refused before the maker runs, which is why made stays false.
    EXPECT_EQ(redfish_builder::Build<IKPXRedfishBasicAuthMethod>("Probe", nullptr, make),
              RF_INVALID_PARAMETER);
    EXPECT_FALSE(made);
    // A maker that returns null gives RF_ALLOCATION_FAILED and leaves out null. The log line
    // carries the name given to Build and the code 57348.
    EXPECT_EQ(redfish_builder::Build<IKPXRedfishBasicAuthMethod>(
                  "Probe", &out, [] { return static_cast<IKPXRedfishBasicAuthMethod*>(nullptr); }),
              RF_ALLOCATION_FAILED);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(CountLog("Probe Ret Code = 57348"), 1u);
}

// The fourth argument is a query that Build runs as part of the build. Here the query calls
// CreateRedfishBasicAuthIF, which goes through the library's own locking, so Build must not hold
// the library mutex while the query runs.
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
    // Both objects belong to the test and are deleted here. out is reset so the next builds can be
    // checked for leaving it null.
    delete out;
    delete inner;
    out = nullptr;
    // A failing query passes its code on; a Finalize during the query ends the build.
    EXPECT_EQ(redfish_builder::Build<IKPXRedfishBasicAuthMethod>(
                  "Outer", &out, [] { return static_cast<IKPXRedfishBasicAuthMethod*>(nullptr); },
                  [] { return int{RF_SERVICE_RESOURCE_MISSING}; }),
              RF_SERVICE_RESOURCE_MISSING);
    // A Finalize inside the query makes Build return RF_NOT_INITIALIZED, and out stays null.
    EXPECT_EQ(redfish_builder::Build<IKPXRedfishBasicAuthMethod>(
                  "Outer", &out, [] { return static_cast<IKPXRedfishBasicAuthMethod*>(nullptr); },
                  [] { return API_KPX_REDFISH::Finalize(); }),
              RF_NOT_INITIALIZED);
    EXPECT_EQ(out, nullptr);
}

// The dynamic section of this test program names no libcurl: it is loaded, never linked.
TEST_F(RedfishLibrary, TheProgramIsNotLinkedAgainstTheHttpLibrary) {
    // Reads the running executable and checks that it is a 64-bit ELF file. The header gives the
    // offset, entry size and count of the section table.
    std::string image = kp::test::read_file("/proc/self/exe");
    ASSERT_GE(image.size(), sizeof(Elf64_Ehdr));
    Elf64_Ehdr eh;
    std::memcpy(&eh, image.data(), sizeof eh);
    ASSERT_EQ(std::memcmp(eh.e_ident, ELFMAG, SELFMAG), 0);
    ASSERT_EQ(eh.e_ident[EI_CLASS], ELFCLASS64);
    // Copies section header i out of the image; memcpy avoids unaligned reads from the string's
    // buffer.
    auto section = [&](size_t i) {
        Elf64_Shdr sh;
        std::memcpy(&sh, image.data() + eh.e_shoff + i * eh.e_shentsize, sizeof sh);
        return sh;
    };
    std::vector<std::string> needed;
    for (size_t i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr sh = section(i);
        if (sh.sh_type != SHT_DYNAMIC) continue;
        // sh_link of a dynamic section is the index of its string table. Each DT_NEEDED value is
        // an offset into that table.
        Elf64_Shdr strings = section(sh.sh_link);
        // The bound keeps a trailing partial entry from being read.
        for (size_t off = 0; off + sizeof(Elf64_Dyn) <= sh.sh_size; off += sizeof(Elf64_Dyn)) {
            Elf64_Dyn d;
            std::memcpy(&d, image.data() + sh.sh_offset + off, sizeof d);
            if (d.d_tag == DT_NEEDED) {
                needed.emplace_back(image.data() + strings.sh_offset + d.d_un.d_val);
            }
        }
    }
    // An empty list would mean no DT_NEEDED entry was found at all, and the libcurl check below
    // would then pass without checking anything.
    ASSERT_FALSE(needed.empty());
    for (const auto& n : needed) EXPECT_EQ(n.find("libcurl"), std::string::npos) << n;
}

// Before Initialize each builder returns RF_NOT_INITIALIZED. After it, a null out parameter gives
// RF_INVALID_PARAMETER without any IPMI request and without creating the IPMI helper instance.
TEST_F(RedfishLibrary, BuildersRefuseBeforeInitializeAndWithoutOutParameterWithoutIpmi) {
    IKPXUsbnicInterface* usbnic = nullptr;
    IKPXRedfishOAuthMethod* oauth = nullptr;
    IKPXRedfishSystemInfo* info = nullptr;
    RedfishConnectionInfo connection;
    EXPECT_EQ(API_KPX_REDFISH::CreateUsbnicInterface(&usbnic), RF_NOT_INITIALIZED);
    EXPECT_EQ(API_KPX_REDFISH::CreateRedfishOAuthAuthIF(&oauth), RF_NOT_INITIALIZED);
    EXPECT_EQ(API_KPX_REDFISH::CreateRedfishSystemInfoIF(connection, &info), RF_NOT_INITIALIZED);
    ASSERT_EQ(API_KPX_REDFISH::Initialize("debug_status.log"), 0);
    EXPECT_EQ(API_KPX_REDFISH::CreateUsbnicInterface(nullptr), RF_INVALID_PARAMETER);
    EXPECT_EQ(API_KPX_REDFISH::CreateRedfishOAuthAuthIF(nullptr), RF_INVALID_PARAMETER);
    EXPECT_EQ(API_KPX_REDFISH::CreateRedfishSystemInfoIF(connection, nullptr),
              RF_INVALID_PARAMETER);
    EXPECT_TRUE(bmc_.requests().empty());
    EXPECT_EQ(KPXUsbnicIPMIHelper::GetInstance(), nullptr);
    // 57355 is the code from the null-out call above. The earlier call before Initialize logged a
    // different code.
    EXPECT_EQ(CountLog("CreateUsbnicInterface Ret Code = 57355"), 1u);
    // Without an IPMI device there is no channel.
    NoIpmiDevice();
    // With no IPMI device node, builders that need the channel, and GetHostSystemGeneration,
    // return RF_IPMI_CHANNEL_FAILED and leave their outputs null.
    EXPECT_EQ(API_KPX_REDFISH::CreateUsbnicInterface(&usbnic), RF_IPMI_CHANNEL_FAILED);
    EXPECT_EQ(API_KPX_REDFISH::CreateRedfishOAuthAuthIF(&oauth), RF_IPMI_CHANNEL_FAILED);
    EXPECT_EQ(API_KPX_REDFISH::GetHostSystemGeneration(), RF_IPMI_CHANNEL_FAILED);
    EXPECT_EQ(usbnic, nullptr);
    EXPECT_EQ(oauth, nullptr);
}

// Only a BMC that reports no token support makes the OAuth builder refuse, with
// RF_OAUTH_NOT_SUPPORTED, logged as 57360.
TEST_F(RedfishLibrary, TheTokenProbeRefusesOnlyABmcWithoutTokenCommands) {
    ASSERT_EQ(API_KPX_REDFISH::Initialize("debug_status.log"), 0);
    IKPXRedfishOAuthMethod* oauth = nullptr;
    bmc_.update([](SimBmc::State& s) { s.usb.token_supported = false; });
    EXPECT_EQ(API_KPX_REDFISH::CreateRedfishOAuthAuthIF(&oauth), RF_OAUTH_NOT_SUPPORTED);
    EXPECT_EQ(oauth, nullptr);
    EXPECT_EQ(CountLog("CreateRedfishOAuthAuthIF Ret Code = 57360"), 1u);
    // Any other outcome of the probe goes on.
    bmc_.update([](SimBmc::State& s) { s.usb.token_supported = true; });
    // The token-length probe first gets a 0xCC completion code, then the model's reply. The build
    // still succeeds because only the "not supported" outcome refuses.
    bmc_.script(kTokenLength, {Reply::code(0xCC), Reply::model()});
    ASSERT_EQ(API_KPX_REDFISH::CreateRedfishOAuthAuthIF(&oauth), 0);
    std::unique_ptr<IKPXRedfishOAuthMethod> token(oauth);
    // Every call is a new exchange; nothing is kept.
    const size_t before = CountRequests(kTokenRequest);
    EXPECT_EQ(token->getToken(), kp::test::kSimBearerToken);
    EXPECT_EQ(token->getToken(), kp::test::kSimBearerToken);
    EXPECT_EQ(CountRequests(kTokenRequest) - before, 2u);
}

TEST_F(RedfishLibrary, OnEsxiTheTokenObjectIsMadeWithoutAProbe) {
    // The system name VMkernel and a libcurl link under the test directory's lib64 make this an
    // ESXi setup for Initialize. The OAuth builder then succeeds with no token-length request,
    // even though the BMC reports no token support.
    platform_.set_system_name("VMkernel");
    std::filesystem::create_directories(dir_ / "lib64");
    std::filesystem::create_symlink("/lib/x86_64-linux-gnu/libcurl.so.4", dir_ / "lib64/libcurl.so.4");
    ASSERT_EQ(API_KPX_REDFISH::Initialize("debug_status.log"), 0);
    bmc_.update([](SimBmc::State& s) { s.usb.token_supported = false; });
    IKPXRedfishOAuthMethod* oauth = nullptr;
    ASSERT_EQ(API_KPX_REDFISH::CreateRedfishOAuthAuthIF(&oauth), 0);
    delete oauth;
    EXPECT_EQ(CountRequests(kTokenLength), 0u);
}

// Host "::1" with a token source as the auth object builds. Clearing either the host or the auth
// object makes the builder return RF_INVALID_PARAMETER with info left null.
TEST_F(RedfishLibrary, SystemInfoNeedsAResolvableHostAndAnAuthenticationObject) {
    ASSERT_EQ(API_KPX_REDFISH::Initialize("debug_status.log"), 0);
    TestTokenSource token({"t"});
    RedfishConnectionInfo connection;
    connection.host = "::1";
    connection.auth.authObject = &token;
    IKPXRedfishSystemInfo* info = nullptr;
    ASSERT_EQ(API_KPX_REDFISH::CreateRedfishSystemInfoIF(connection, &info), 0);
    delete info;
    for (auto change : std::vector<std::function<void(RedfishConnectionInfo&)>>{
             [](RedfishConnectionInfo& c) { c.host.clear(); },
             [](RedfishConnectionInfo& c) { c.auth.authObject = nullptr; }}) {
        RedfishConnectionInfo bad = connection;
        change(bad);
        info = nullptr;
        EXPECT_EQ(API_KPX_REDFISH::CreateRedfishSystemInfoIF(bad, &info), RF_INVALID_PARAMETER);
        EXPECT_EQ(info, nullptr);
    }
}

// GetHostSystemGeneration works without Initialize: a generation reply of 0x61 is returned as 6.
// When the IPMI send fails, it returns 320.
TEST_F(RedfishLibrary, HostGenerationNeedsNoInitialize) {
    bmc_.update([](SimBmc::State& s) { s.generation = 0x61; });
    EXPECT_EQ(API_KPX_REDFISH::GetHostSystemGeneration(), 6);
    EXPECT_FALSE(API_KPX_REDFISH::IsInitialized());
    bmc_.script(kGeneration, {Reply::send_fails()});
    EXPECT_EQ(API_KPX_REDFISH::GetHostSystemGeneration(), 320);
}

// Finalize destroys the channel's facade, which ends every thread's IPMI session: the update
// side's next bracket opens the device again and works.
TEST_F(RedfishLibrary, FinalizeEndsTheChannelAndTheNextIpmiBracketStartsAfresh) {
    ASSERT_EQ(API_KPX_REDFISH::Initialize("debug_status.log"), 0);
    IKPXUsbnicInterface* usbnic = nullptr;
    ASSERT_EQ(API_KPX_REDFISH::CreateUsbnicInterface(&usbnic), 0);
    std::unique_ptr<IKPXUsbnicInterface> link(usbnic);
    ASSERT_NE(KPXUsbnicIPMIHelper::GetInstance(), nullptr);
    // The open count taken before Finalize lets the check below show exactly one new device open.
    const size_t opens = bmc_.opens().size();
    EXPECT_EQ(API_KPX_REDFISH::Finalize(), 0);
    EXPECT_EQ(KPXUsbnicIPMIHelper::GetInstance(), nullptr);
    EXPECT_FALSE(API_KPX_REDFISH::IsInitialized());
    // After Finalize no IPMI descriptor stays open and the helper instance is gone.
    EXPECT_TRUE(bmc_.open_fds().empty());

    // A fresh facade, initialised with null settings, sends a two-byte request with a 32-byte
    // response buffer. Success, response[2] equal to 0 and one more device open show that it
    // started a new session. Release ends that session.
    KVTIPMIInterfaceImpl facade;
    ASSERT_EQ(facade.Initialize(static_cast<const IPMISessionSettings*>(nullptr)), 0u);
    IPMIRequestRecord record{};
    record.requestLength = 2;
    record.responseLength = 32;
    record.request[0] = 0x30;
    record.request[1] = 0xBD;
    EXPECT_EQ(facade.IPMIRequest(&record), 0u);
    EXPECT_EQ(record.response[2], 0x00);
    EXPECT_EQ(bmc_.opens().size(), opens + 1);
    facade.Release();
}

}  // namespace
