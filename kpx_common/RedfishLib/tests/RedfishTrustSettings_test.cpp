// The administrator's trust-anchor file: which files are read, what they may say, and that the
// BMC then verifies against what they name (and against nothing else).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "KPXCurlCommon.h"
#include "RedfishTrustSettings.h"
#include "redfish_fixture.h"

namespace {

namespace fs = std::filesystem;
using kp::test::SimRedfish;
using kp::test::SimRedfishOptions;
using redfish_test::RedfishTest;
using redfish_test::TestTokenSource;

// Every Get in this file asks for this address, so each row's result depends only on whether the
// TLS verification of the simulated BMC succeeds.
constexpr char kUpdateService[] = "/redfish/v1/UpdateService";

// Each Get initialises the library and finalises it again, so the settings file is read anew for
// every request; a test that changes the file between Gets sees the change take effect from the
// next Get on.
class TrustSettings : public RedfishTest {
protected:
    // The settings file sits under the test's own directory dir_, at the same relative place as
    // the path the failure log names.
    std::string SettingsPath() const { return dir_ / "etc/vesk/bmc-trust.conf"; }

    // The file as an administrator leaves it: root's, mode 0644 unless given.
    void WriteSettings(const std::string& text, mode_t mode = 0644) {
        // The folders are created first because write_file is given only the file path; the ASSERT
        // on chmod ends only this helper, not the test, if the mode cannot be set.
        fs::create_directories(dir_ / "etc/vesk");
        kp::test::write_file(SettingsPath(), text);
        ASSERT_EQ(::chmod(SettingsPath().c_str(), mode), 0);
    }

    // Initialises the library as the product does (no anchor handed over) and asks the service.
    int Get(const SimRedfish& sim) {
        // No SetTlsSettings call comes before this Initialize, so the only anchor the library can
        // take is the one the settings file names, or the system trust store when none applies.
        EXPECT_EQ(API_KPX_REDFISH::Initialize("debug_status.log"), 0);
        TestTokenSource token({"test-token"});
        RedfishResponse response;
        // The raw code is returned: 0 when the request succeeded, and 0xC03C in the rows where
        // verification fails.
        const int result =
            GetURL(ConnectionTo(sim, &token), kUpdateService, {0, &token}, &response, false);
        // Finalize here is what lets the next Get read the file again.
        API_KPX_REDFISH::Finalize();
        return result;
    }
};

// byName answers only to the DNS name bmc.link.test, not to loopback, so its certificate verifies
// only when the file also names that certificate; sim's certificate verifies against its own CA
// file or folder.
TEST_F(TrustSettings, TheFileNamesTheAnchorTheBmcIsVerifiedAgainst) {
    SimRedfishOptions named;
    named.names.loopback = false;
    named.names.dns = {"bmc.link.test"};
    SimRedfish sim;
    SimRedfish byName(named);
    fs::create_directories(dir_ / "anchors");
    const std::string folder = sim.pki().write_ca_dir(dir_ / "anchors");
    struct Case {
        const char* name;
        const SimRedfish& service;
        // The marker removes the file and writes nothing, while the last row writes a file that is
        // present but empty; both fall back to the system trust store.
        std::string text;  // nullopt-like: "<none>" writes no file
        std::string anchor;
        int result;
    } cases[] = {
        {"no file", sim, "<none>", "the system trust store", 0xC03C},
        {"a CA file", sim, "ca_file=" + sim.ca_file() + "\n", "the CA file " + sim.ca_file(), 0},
        {"a CA folder", sim, "ca_folder = " + folder, "the CA folder " + folder, 0},
        {"comments, blanks and the certificate's name", byName,
         "# the BMC's own CA\n\n  ca_file=" + byName.ca_file() +
             "\r\ncertificate_name=bmc.link.test\n",
         "the CA file " + byName.ca_file() + ", the certificate named bmc.link.test", 0},
        {"a name the certificate does not carry", byName,
         "ca_file=" + byName.ca_file() + "\ncertificate_name=other.link.test\n",
         "the CA file " + byName.ca_file() + ", the certificate named other.link.test", 0xC03C},
        {"a CA that signed nothing", sim, "ca_file=" + sim.pki().untrusted_ca_file(),
         "the CA file " + sim.pki().untrusted_ca_file(), 0xC03C},
        {"an empty file", sim, "", "the system trust store", 0xC03C},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(SettingsPath());
        if (c.text != "<none>") WriteSettings(c.text);
        // Counting before and after each Get shows that every attempt logs its chosen anchor
        // exactly once, even when verification fails.
        const size_t before = CountLog("BMC trust anchor: " + c.anchor);
        EXPECT_EQ(Get(c.service), c.result);
        EXPECT_EQ(CountLog("BMC trust anchor: " + c.anchor), before + 1);
    }
    // Only "no file" and "an empty file" fail against the system trust store; the other two
    // failing rows name their own anchor, so their failures do not produce this hint.
    EXPECT_EQ(CountLog("The BMC's certificate did not verify against the system trust store "
                       "(HTTP library code 60); the BMC's CA file or folder and its certificate's "
                       "name are set in /etc/vesk/bmc-trust.conf"),
              6u);  // two rows, three attempts each
}

// Every row here should log one "Ignored" line, fall back to the system trust store and fail,
// since the simulated CA is not in that store.
TEST_F(TrustSettings, OnlyRootsOwnWellFormedFileIsRead) {
    SimRedfish sim;
    const std::string good = "ca_file=" + sim.ca_file() + "\n";
    const std::string unsafe = "it is not a regular file owned by root and writable by root alone";
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string why;
    } cases[] = {
        {"writable by its group", [&] { WriteSettings(good, 0664); }, unsafe},
        {"writable by anyone", [&] { WriteSettings(good, 0602); }, unsafe},
        {"owned by another user",
         [&] {
             WriteSettings(good);
             // The file is handed to a user id other than root's, which makes it refused even
             // though its text and mode are good.
             ASSERT_EQ(::chown(SettingsPath().c_str(), 65534, 65534), 0);
         },
         unsafe},
        {"a folder", [&] { fs::create_directories(SettingsPath()); }, unsafe},
        {"a link to a good file",
         [&] {
             // The link points at a file with good text, so the only thing that gets it refused is
             // that the settings path is a symbolic link.
             kp::test::write_file(dir_ / "good.conf", good);
             fs::create_directories(dir_ / "etc/vesk");
             fs::create_symlink(dir_ / "good.conf", SettingsPath());
         },
         "it cannot be opened as a regular file (a symbolic link)"},
        {"an unknown key", [&] { WriteSettings(good + "verify=no\n"); },
         "line 2 is no ca_file=, ca_folder= or certificate_name= setting with an absolute path or "
         "a host name, or repeats one"},
        {"a relative path", [&] { WriteSettings("\nca_file=ca.pem\n"); },
         "line 2 is no ca_file=, ca_folder= or certificate_name= setting with an absolute path or "
         "a host name, or repeats one"},
        {"a repeated key", [&] { WriteSettings(good + good); },
         "line 2 is no ca_file=, ca_folder= or certificate_name= setting with an absolute path or "
         "a host name, or repeats one"},
        {"a name that is no host name", [&] { WriteSettings(good + "certificate_name=a:1:b\n"); },
         "line 2 is no ca_file=, ca_folder= or certificate_name= setting with an absolute path or "
         "a host name, or repeats one"},
        {"a line without a setting", [&] { WriteSettings("ca_file " + sim.ca_file()); },
         "line 1 is no ca_file=, ca_folder= or certificate_name= setting with an absolute path or "
         "a host name, or repeats one"},
        {"larger than any such file", [&] { WriteSettings(good + std::string(70000, '#')); },
         "it cannot be read whole (at most 64 KiB)"},
    };
    // Files written by a non-root user are never root's, so without root the "good" cases could
    // not be told apart from the owner case.
    if (::geteuid() != 0) GTEST_SKIP() << "the file's owner is root only when root writes it";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the whole tree clears the folder and the link that earlier rows leave, which a
        // plain fs::remove of the path would not do for the folder.
        fs::remove_all(dir_ / "etc");
        c.prepare();
        const std::string line = "Ignored " + SettingsPath() + ": " + c.why +
                                 "; the BMC is verified against the system trust store";
        const size_t before = CountLog(line);
        EXPECT_EQ(Get(sim), 0xC03C);
        EXPECT_EQ(CountLog(line), before + 1);
    }
    EXPECT_EQ(CountLog("BMC trust anchor: the system trust store"), std::size(cases));
    // No row gets past verification, so the simulator never receives a request.
    EXPECT_EQ(sim.requests().size(), 0u);
}

// The caller's CA file is trusted and the file's CA signed nothing, so success shows the
// handed-over anchor is the one used.
TEST_F(TrustSettings, AnAnchorHandedOverByTheCallerWins) {
    SimRedfish sim;
    WriteSettings("ca_file=" + sim.pki().untrusted_ca_file());
    RedfishTlsSettings tls;
    tls.ca_file = sim.ca_file();
    ASSERT_EQ(API_KPX_REDFISH::SetTlsSettings(tls), 0);
    EXPECT_EQ(Get(sim), 0);
    // And the file is read anew at every set-up: a changed file counts from the next one on.
    ResetRedfishLibraryForTesting();
    EXPECT_EQ(Get(sim), 0xC03C);
    WriteSettings("ca_file=" + sim.ca_file());
    EXPECT_EQ(Get(sim), 0);
}

}  // namespace
