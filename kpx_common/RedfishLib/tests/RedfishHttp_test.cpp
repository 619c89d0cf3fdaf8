/*
 * Tests of the Redfish HTTP layer against a simulated service over TLS. They cover loading the
 * HTTP library (a linker-cache look-up, or a fixed path when the system name is VMkernel),
 * certificate checks against the configured anchor, proxy avoidance, time-outs, answer caps,
 * redirects, the GET's retry cycles, keeping secrets out of the log, path refusal, stops and the
 * upload forms. Most tests call InitializeTrusting with the simulation's CA before any transfer.
 * Tests that swap the library call Finalize and ResetRedfishLibraryForTesting first, and shims
 * opened with dlopen set the version the library reports or an option it refuses.
 */
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "KPXCurlCommon.h"
#include "redfish_fixture.h"
#include "scoped_env.h"

namespace {

using kp::test::SimRedfish;
using kp::test::SimRedfishOptions;
using kp::test::SimReply;
using redfish_test::RedfishTest;
using redfish_test::TestTokenSource;
using std::chrono::milliseconds;

constexpr char kUpdateService[] = "/redfish/v1/UpdateService";
constexpr char kPush[] = "/redfish/v1/UpdateService/update-multipart";

// Hex text of the SHA-256 of the bytes, used to compare uploaded files without keeping their
// content.
std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // EVP_Digest sets len to the digest's size, 32 bytes for SHA-256, so the text is 64
    // characters.
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        static const char* d = "0123456789abcdef";
        // High nibble first: a byte 0xAB gives "a" from 0xAB >> 4 = 10, then "b" from 0xAB & 15 =
        // 11.
        out += d[digest[i] >> 4];
        out += d[digest[i] & 15];
    }
    return out;
}

// Adds to the shared fixture a sleep list in seconds and a request builder for a simulated
// service.
class RedfishHttp : public RedfishTest {
protected:
    // Sleeps asked for through the clock seam, in seconds.
    std::vector<long> SleepSeconds() const {
        std::vector<long> s;
        // The seam records milliseconds, and integer division truncates: 10000 ms gives 10, 999 ms
        // gives 0.
        for (auto d : platform_.sleeps()) s.push_back(static_cast<long>(d.count() / 1000));
        return s;
    }
    RedfishRequestInfo Request(const SimRedfish& sim, const std::string& path,
                               IKPXRedfishAuthMethod* auth = nullptr) {
        // The request's url is left empty when the path is refused; the verbs then fail without
        // connecting.
        RedfishConnectionInfo c = ConnectionTo(sim, auth);
        return buildRequest(c, path, "", c.auth);
    }
};

// ---- loading -------------------------------------------------------------------------------

TEST_F(RedfishHttp, NoLibraryInTheLinkerCacheFailsTheLoadWithTheCommandsStatus) {
    // An exit status of 256 with no output stands for a cache listing that found nothing, so the
    // library name stays empty and the load fails.
    platform_.on_shell_capture([](const std::string&) { return kp::ShellOutput{256, ""}; });
    EXPECT_EQ(API_KPX_REDFISH::Initialize("debug_status.log"), RF_HTTP_LIBRARY_MISSING);
    EXPECT_EQ(LogMessages(), (std::vector<std::string>{
                                 "ldconfig -p | grep libcurl.so :Failed(256)",
                                 "CURL_LIB_NAME = ",
                                 "Unable to load library = ",
                             }));
    // Exactly one shell command ran, the cache look-up.
    EXPECT_EQ(platform_.shell_lines(), (std::vector<std::string>{"ldconfig -p | grep libcurl.so"}));
}

TEST_F(RedfishHttp, OnEsxiTheFixedLibraryPathIsLoadedAndEveryEntryPointMustBeThere) {
    platform_.set_system_name("VMkernel");
    std::filesystem::create_directories(dir_ / "lib64");
    // A stub missing some entry points opens at the fixed path, but binding stops at the first
    // missing function.
    std::filesystem::copy_file(KP_CURL_STUB_INCOMPLETE, dir_ / "lib64/libcurl.so.4");
    EXPECT_EQ(API_KPX_REDFISH::Initialize("debug_status.log"), RF_HTTP_LIBRARY_MISSING);
    auto log = LogMessages();
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "CURL_LIB_NAME = " + (dir_ / "lib64/libcurl.so.4")),
              log.end());
    // curl_formfree is the entry point the incomplete stub lacks, and the load stops at it.
    EXPECT_EQ(log.back(), "Unable to Get Address of function = curl_formfree");
    EXPECT_TRUE(platform_.shell_lines().empty());  // no cache look-up on ESXi
}

TEST_F(RedfishHttp, OnEsxiWithoutTheLibraryNothingIsLoaded) {
    // The lower-case "vmkernel" is taken like "VMkernel": the fixed path is tried and no cache
    // look-up runs.
    platform_.set_system_name("vmkernel");
    EXPECT_EQ(API_KPX_REDFISH::Initialize("debug_status.log"), RF_HTTP_LIBRARY_MISSING);
    std::string path = dir_ / "lib64/libcurl.so.4";
    auto log = LogMessages();
    // Guards the end() - 2 below against a log shorter than two lines.
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(log.end() - 2, log.end()),
              (std::vector<std::string>{"CURL_LIB_NAME = " + path,
                                        "Unable to load library = " + path}));
    EXPECT_TRUE(platform_.shell_lines().empty());
}

TEST_F(RedfishHttp, TheFirstLibraryOfTheLinkerCacheIsBound) {
    // With the fixture's default listing the first matching entry is chosen, and every function
    // binds.
    EXPECT_EQ(findCurlLibrary(), "libcurl.so.4");
    EXPECT_EQ(loadCurlLibrary(), 0);
    EXPECT_TRUE(curlFunctionsBound());
    EXPECT_EQ(currentProtocolForm(), CurlProtocolForm::Text);  // Debian 12 ships 7.88
}

// A library before 7.85 (RHEL 8 and 9, Ubuntu 22.04) knows only the bit-mask protocol options
// and drops every transfer that names the text ones. The shim plays one over the system's own.
TEST_F(RedfishHttp, AnOlderHttpLibraryStillVerifiesAndRestrictsEveryTransfer) {
    void* shim = dlopen(KP_CURL_SHIM_OLDER, RTLD_NOW);  // the object the loader opens below
    ASSERT_NE(shim, nullptr) << dlerror();
    // report sets the version the shim claims. The two counters count the bit-mask settings for
    // protocols and for redirects, so the test compares differences.
    auto report = reinterpret_cast<void (*)(unsigned, const char*)>(
        dlsym(shim, "kp_shim_report_version"));
    auto protocolMasks = reinterpret_cast<long (*)()>(dlsym(shim, "kp_shim_protocol_masks_set"));
    auto redirectMasks = reinterpret_cast<long (*)()>(dlsym(shim, "kp_shim_redirect_masks_set"));
    ASSERT_TRUE(report != nullptr && protocolMasks != nullptr && redirectMasks != nullptr);
    // Each case names the version reported and the line Initialize must log for the way it
    // restricts protocols.
    struct Case {
        unsigned version;
        const char* text;
        const char* line;
    } cases[] = {
        {0x074c01, "7.76.1",
         "HTTP library 7.76.1 (0x074c01): protocols restricted with the bit-mask options"},
        // A library that claims the text options but refuses them gets the masks on the spot.
        {0x075800, "7.88.0",
         "HTTP library 7.88.0 (0x075800): protocols restricted with the text options"},
    };
    // One line in the linker cache's listing form, pointing at the shim, so the loader opens it.
    const std::string listing =
        std::string("\t") + KP_CURL_SHIM_OLDER + " (libc6,x86-64) => " + KP_CURL_SHIM_OLDER + "\n";
    platform_.on_shell_capture([&](const std::string&) { return kp::ShellOutput{0, listing}; });
    kp::test::write_file(dir_ / "image.bin", "pushed over an older library");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Finalize and reset come before report, so the next Initialize loads the library again
        // and reads the new version.
        API_KPX_REDFISH::Finalize();
        ResetRedfishLibraryForTesting();
        report(c.version, c.text);
        SimRedfish sim;
        const std::string plain =
            "http://127.0.0.1:" + std::to_string(sim.port()) + kUpdateService;
        // A redirect from /moved to plain http on the same port, which must not be followed: the
        // GET answers 0xE000 | 302 and no further request arrives.
        sim.script("GET", "/moved", {SimReply::with_status(302).with_header("Location", plain)});
        InitializeTrusting(sim.ca_file());
        EXPECT_EQ(CountLog(c.line), 1u);
        // Counters are read after Initialize, so the differences count only this case's transfers.
        const long redirectsBefore = redirectMasks();
        const long protocolsBefore = protocolMasks();
        TestTokenSource token({"test-token"});
        RedfishResponse response;
        EXPECT_EQ(GetURL(ConnectionTo(sim, &token), kUpdateService, {0, &token}, &response, false),
                  0);
        EXPECT_EQ(response.httpStatus, 200);
        EXPECT_EQ(GetURL(ConnectionTo(sim, &token), "/moved", {0, &token}, &response, false),
                  0xE000 | 302);
        SetMultipartPushEnabled(false);
        // With multipart push off the file goes as a raw POST body, the one transfer that also
        // sets the protocol masks.
        EXPECT_EQ(FileUploadPostData(Request(sim, kPush), dir_ / "image.bin",
                                     buildRequestHeaders({0, &token}), &response, 1),
                  0);
        EXPECT_EQ(sim.requests().back().body, "pushed over an older library");
        // Every handle carried the redirect restriction; the raw push its own as well.
        EXPECT_EQ(redirectMasks() - redirectsBefore, 3);
        EXPECT_EQ(protocolMasks() - protocolsBefore, 1);
        std::vector<std::string> targets;
        for (const auto& r : sim.requests()) targets.push_back(r.method + " " + r.target);
        EXPECT_EQ(targets, (std::vector<std::string>{"GET " + std::string(kUpdateService),
                                                     "GET /moved", "POST " + std::string(kPush)}));
    }
    // Nothing verifies against a CA that signed nothing, older library or not.
    SimRedfish sim;
    API_KPX_REDFISH::Finalize();
    ResetRedfishLibraryForTesting();
    // The anchor is a CA that signed nothing, so verification must fail.
    InitializeTrusting(sim.pki().untrusted_ca_file());
    RedfishResponse response;
    // 0xC03C is 0xC000 | 60, the library's verification failure code that the log line in the next
    // test names, and the service never sees a request.
    EXPECT_EQ(GetURL(ConnectionTo(sim, nullptr), kUpdateService, {}, &response, false), 0xC03C);
    EXPECT_EQ(sim.requests().size(), 0u);
}

// ---- TLS -----------------------------------------------------------------------------------

TEST_F(RedfishHttp, OnlyAVerifiedBmcIsServed) {
    // Each case sets which names the BMC's certificate carries, the trust anchor, an optional
    // expected name, the address family and the expected result.
    struct Case {
        const char* name;
        bool loopback_names;   // the certificate names 127.0.0.1, ::1 and localhost
        const char* anchor;    // "ca", "untrusted", "folder" or "system"
        const char* expected_name;
        bool ipv6;
        int result;
    } cases[] = {
        {"test CA", true, "ca", nullptr, false, 0},
        {"test CA over IPv6", true, "ca", nullptr, true, 0},
        {"hashed folder", true, "folder", nullptr, false, 0},
        {"CA that signed nothing", true, "untrusted", nullptr, false, 0xC03C},
        {"system trust store", true, "system", nullptr, false, 0xC03C},
        {"no name for the address", false, "ca", nullptr, false, 0xC03C},
        {"expected name", false, "ca", "bmc.link.test", false, 0},
        {"expected name over IPv6", false, "ca", "bmc.link.test", true, 0},
        {"wrong expected name", false, "ca", "other.link.test", false, 0xC03C},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.ipv6 && !SimRedfish::ipv6_loopback_available()) continue;  // no ::1 on this host
        ResetRedfishLibraryForTesting();
        // A fresh fake platform for each case, so the sleep count below covers this case alone;
        // its listing loads the system's library.
        kp::test::FakePlatform counting(dir_.str());
        counting.on_shell_capture([](const std::string&) {
            return kp::ShellOutput{0, redfish_test::kSystemCurlListing};
        });
        SimRedfishOptions options;
        options.names.loopback = c.loopback_names;
        if (!c.loopback_names) options.names.dns = {"bmc.link.test"};
        SimRedfish sim(options);
        RedfishTlsSettings tls;
        std::string anchor = c.anchor;
        // The folder case writes the CA under its hashed name; "system" sets neither file nor
        // folder, so the system trust store is used and it lacks the test CA.
        if (anchor == "folder") {
            std::filesystem::create_directories(dir_ / "anchors");
            tls.ca_dir = sim.pki().write_ca_dir(dir_ / "anchors");
        } else if (anchor != "system") {
            tls.ca_file = anchor == "untrusted" ? sim.pki().untrusted_ca_file() : sim.ca_file();
        }
        // An expected name lets a certificate that names no loopback address verify by that DNS
        // name.
        if (c.expected_name != nullptr) tls.expected_name = c.expected_name;
        // Set before Initialize, since settings are refused once the library is initialised.
        ASSERT_EQ(API_KPX_REDFISH::SetTlsSettings(tls), 0);
        ASSERT_EQ(API_KPX_REDFISH::Initialize("debug_status.log"), 0);
        TestTokenSource token({"test-token"});
        RedfishResponse response;
        // ConnectionTo's third argument picks ::1 over 127.0.0.1.
        int result = GetURL(ConnectionTo(sim, &token, c.ipv6), kUpdateService, {0, &token},
                            &response, false);
        EXPECT_EQ(result, c.result);
        if (c.result == 0) {
            EXPECT_EQ(response.httpStatus, 200);
            EXPECT_EQ(sim.requests().size(), 1u);
        } else {
            EXPECT_TRUE(sim.requests().empty());  // nothing was served
            // A refused TLS handshake leaves the status at -1 because no HTTP answer was read.
            EXPECT_EQ(response.httpStatus, -1);
            // Three attempts, each refused again: never retried without verification.
            EXPECT_EQ(counting.sleeps().size(), 3u);
            // The log says what the certificate was checked against and where to name another.
            const std::string used = DescribeTrustAnchor(tls);
            EXPECT_EQ(CountLog("The BMC's certificate did not verify against " + used +
                               " (HTTP library code 60); the BMC's CA file or folder and its "
                               "certificate's name are set in /etc/vesk/bmc-trust.conf"),
                      3u);
        }
    }
    // Only the one "system" case logs this line, so it appears once across all cases.
    EXPECT_EQ(CountLog("BMC trust anchor: the system trust store"), 1u);
}

// A loopback port that plays a proxy: it counts the connections it gets and keeps what they
// send, and answers nothing.
class LoopbackListener {
public:
    // The socket is bound to port 0 so the kernel picks a free port, which getsockname then reads
    // back.
    LoopbackListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), n) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0 || ::listen(fd_, 8) != 0) {
            // On any failure no thread starts and the port stays 0, so a test using url() fails to
            // connect instead of hanging.
            ADD_FAILURE() << "no loopback listener";
            return;
        }
        port_ = ntohs(a.sin_port);
        // Started only after the port is known, so url() is valid as soon as the constructor
        // returns.
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackListener() {
        // serve checks stop_ after each poll of at most 20 ms; a connection in progress may hold
        // the join for up to its one-second read wait.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Atomic, because serve counts on its own thread while the test reads.
    size_t connections() const { return connections_; }
    // Locked because serve appends from its own thread.
    std::string received() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // A short poll, so the loop sees stop_ soon without blocking in accept.
            if (::poll(&p, 1, 20) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            ++connections_;
            pollfd in{c, POLLIN, 0};
            char buffer[512];
            // One read of at most 512 bytes after waiting up to a second; the connection is then
            // closed without an answer.
            const ssize_t got = ::poll(&in, 1, 1000) > 0 ? ::read(c, buffer, sizeof buffer) : 0;
            if (got > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                received_.append(buffer, static_cast<size_t>(got));
            }
            ::close(c);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> connections_{0};
    // Mutable, so the const received() can lock it.
    mutable std::mutex mutex_;
    std::string received_;
    std::thread thread_;
};

// A proxy named in the environment would get the BMC's token or credentials: every transfer goes
// straight to the BMC, and none goes out when the library refuses to be told so.
TEST_F(RedfishHttp, NoProxyOfTheEnvironmentCarriesATransfer) {
    LoopbackListener proxy;
    // Any no_proxy exemption is cleared, so a loopback address cannot escape the proxy variables
    // on that account.
    kp::test::ScopedEnvVar noProxy("no_proxy", std::nullopt);
    kp::test::ScopedEnvVar noProxyUpper("NO_PROXY", std::nullopt);
    SimRedfish sim;
    InitializeTrusting(sim.ca_file());
    // Each variable is set alone in turn; ScopedEnvVar puts it back when the iteration ends.
    for (const char* variable : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        SCOPED_TRACE(variable);
        kp::test::ScopedEnvVar named(variable, proxy.url());
        TestTokenSource token({"test-token"});
        RedfishResponse response;
        EXPECT_EQ(GetURL(ConnectionTo(sim, &token), kUpdateService, {0, &token}, &response, false),
                  0);
        EXPECT_EQ(response.httpStatus, 200);
    }
    // All four GETs reached the service directly.
    EXPECT_EQ(sim.requests().size(), 4u);

    // A library that refuses either option sends nothing at all.
    void* shim = dlopen(KP_CURL_SHIM_OLDER, RTLD_NOW);  // the object the loader opens below
    ASSERT_NE(shim, nullptr) << dlerror();
    // refuse makes the shim fail setting the named option.
    auto refuse = reinterpret_cast<void (*)(int)>(dlsym(shim, "kp_shim_refuse_option"));
    ASSERT_NE(refuse, nullptr);
    const std::string listing =
        std::string("\t") + KP_CURL_SHIM_OLDER + " (libc6,x86-64) => " + KP_CURL_SHIM_OLDER + "\n";
    platform_.on_shell_capture([&](const std::string&) { return kp::ShellOutput{0, listing}; });
    kp::test::ScopedEnvVar named("https_proxy", proxy.url());
    // With the proxy variable set, each option refused in turn must stop the transfer before
    // anything is sent.
    for (CURLoption option : {CURLOPT_PROXY, CURLOPT_NOPROXY}) {
        SCOPED_TRACE(static_cast<int>(option));
        API_KPX_REDFISH::Finalize();
        ResetRedfishLibraryForTesting();
        refuse(static_cast<int>(option));
        InitializeTrusting(sim.ca_file());
        RedfishResponse response;
        // The refused option gives 0xC000 combined with the general failure code, and no HTTP
        // status.
        EXPECT_EQ(GetURL(ConnectionTo(sim, nullptr), kUpdateService, {}, &response, false),
                  0xC000 | RF_GENERAL_FAILURE);
        EXPECT_EQ(response.httpStatus, -1);
    }
    refuse(-1);
    // No request beyond the first four reached the service, and the proxy saw no connection and no
    // bytes.
    EXPECT_EQ(sim.requests().size(), 4u);
    EXPECT_EQ(proxy.connections(), 0u);
    EXPECT_EQ(proxy.received(), "");
}

TEST_F(RedfishHttp, SettingsAreRefusedWhileTheLibraryIsInitialised) {
    // The return value is not checked; only that the library is initialised matters here.
    InitializeTrusting("/nonexistent/ca.pem");
    EXPECT_EQ(API_KPX_REDFISH::SetTlsSettings({}), RF_GENERAL_FAILURE);
    EXPECT_EQ(API_KPX_REDFISH::SetTimeouts({}), RF_GENERAL_FAILURE);
    // The settings given at Initialize stay in force.
    EXPECT_EQ(currentTlsSettings().ca_file, "/nonexistent/ca.pem");
}

// ---- time-outs -------------------------------------------------------------------------------

TEST_F(RedfishHttp, ABmcThatNeverAnswersTimesOutAndReleasesTheTransferMutex) {
    SimRedfish sim;
    // The service accepts the POST and never answers it.
    sim.script("POST", "/hang", {SimReply::never_answer()});
    RedfishTimeouts quick;
    // One-second connect and low-speed bounds, so the hang ends well inside the 20 seconds allowed
    // below.
    quick.connect = std::chrono::seconds(1);
    quick.low_speed_time = std::chrono::seconds(1);
    InitializeTrusting(sim.ca_file(), quick);
    TestTokenSource token({"test-token"});
    RedfishResponse response;
    auto start = std::chrono::steady_clock::now();
    // 0xC01C is 0xC000 | 28, the library's time-out code.
    EXPECT_EQ(PostURL(Request(sim, "/hang"), "{}", buildRequestHeaders({0, &token}), &response),
              0xC01C);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // A second POST right after succeeds, showing the time-out released the transfer mutex.
    EXPECT_EQ(PostURL(Request(sim, "/redfish/v1/Systems/System.Embedded.1/Actions/"
                                   "ComputerSystem.Reset"),
                      "{}", buildRequestHeaders({0, &token}), &response),
              0);
    EXPECT_EQ(response.httpStatus, 204);
}

TEST_F(RedfishHttp, ATricklingAnswerEndsAtTheRequestsOverallBound) {
    SimRedfish sim;
    // A byte every quarter second stays above the low-speed limit for ever.
    const auto trickle =
        SimReply::json(200, std::string(24, ' ') + "{}").slowly(1, milliseconds(250));
    // The same trickle serves a POST and the raw push, so only their bounds differ.
    sim.script("POST", "/trickle", {trickle});
    sim.script("POST", kPush, {trickle});
    RedfishTimeouts bounded;
    // The overall bound is one second, and uploads get more time in proportion to their size.
    bounded.total = std::chrono::seconds(1);
    bounded.upload_floor_bytes_per_second = 1024;  // a 2 KiB image adds two seconds
    InitializeTrusting(sim.ca_file(), bounded);
    // 2048 bytes at 1024 bytes per second add two seconds, so the upload ends after about three.
    kp::test::write_file(dir_ / "image.bin", std::string(2048, 'i'));
    TestTokenSource token({"test-token"});
    struct Case {
        const char* name;
        std::function<int(RedfishResponse*)> request;
        milliseconds least;
    } cases[] = {
        {"POST",
         [&](RedfishResponse* r) {
             return PostURL(Request(sim, "/trickle"), "{}", buildRequestHeaders({0, &token}), r);
         },
         milliseconds(900)},
        {"raw upload",
         [&](RedfishResponse* r) {
             return FileUploadPostData(Request(sim, kPush), dir_ / "image.bin",
                                       buildRequestHeaders({0, &token}), r, 1);
         },
         milliseconds(2900)},
    };
    for (const auto& c : cases) {
        RedfishResponse response;
        const auto start = std::chrono::steady_clock::now();
        // The 26-byte answer at one byte per 250 ms would need about 6.5 seconds; both requests
        // stop at their bound with the time-out code.
        EXPECT_EQ(c.request(&response), 0xC01C) << c.name;
        const auto took = std::chrono::steady_clock::now() - start;
        // Each must last at least its bound less a margin and no more than three seconds past it.
        EXPECT_GE(took, c.least) << c.name;
        EXPECT_LT(took, c.least + std::chrono::seconds(3)) << c.name;
    }
}

// ---- answer caps -----------------------------------------------------------------------------

// An answer longer than its request's cap is refused whether its length is announced or not,
// ends the GET's attempts at once (the BMC would send it again) and says so in one line; an
// answer of exactly the cap is taken.
TEST_F(RedfishHttp, AnAnswerLongerThanItsCapIsRefusedOnceAndNotAskedAgain) {
    SimRedfish sim;
    InitializeTrusting(sim.ca_file());
    TestTokenSource token({"test-token"});
    // The helper makes a JSON array text of the asked length, so each case's size is its body's
    // exact byte count.
    const auto zeros = kp::test::json_array_of_zeros;
    struct Case {
        const char* name;
        SimReply reply;
        size_t limit;  // 0: the default, one resource's
        bool post = false;
    };
    // Refused cases cover an announced length, a chunked answer, one byte over, an error status's
    // long answer, a POST's readiness cap and a collection's cap; accepted cases are exactly the
    // cap and a collection below it.
    const Case cases[] = {
        {"64 MiB announced", SimReply::json(200, zeros(64u << 20)), 0},
        {"64 MiB in chunks", SimReply::json(200, zeros(64u << 20)).in_chunks(), 0},
        {"one byte over, in chunks", SimReply::json(200, zeros((1u << 20) + 1)).in_chunks(), 0},
        {"an error status's long answer", SimReply::json(503, zeros(2u << 20)), 0},
        {"readiness answer", SimReply::json(200, zeros((256u << 10) + 1)).in_chunks(),
         kRedfishReadinessAnswerLimit, true},
        {"collection", SimReply::json(200, zeros((4u << 20) + 1)), kRedfishCollectionAnswerLimit},
        {"exactly the cap", SimReply::json(200, zeros(1u << 20)).in_chunks(), 0},
        {"collection within its cap", SimReply::json(200, zeros(3u << 20)),
         kRedfishCollectionAnswerLimit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A case with limit 0 is judged against the default cap.
        const size_t limit = c.limit != 0 ? c.limit : kRedfishResourceAnswerLimit;
        // Whether the answer is taken is computed from the body's size against the limit. The
        // readiness case's (256 << 10) + 1 bytes exceed a 256 KiB cap by one.
        const bool taken = c.reply.body->size() <= limit;
        const std::string refused = "The BMC's answer is longer than the " + std::to_string(limit) +
                                    " bytes this request takes: refused";
        sim.script(c.post ? "POST" : "GET", "/answer", {c.reply});
        const size_t before = sim.requests().size();
        const size_t sleeps = platform_.sleeps().size();
        const size_t refusals = CountLog(refused);
        RedfishResponse response;
        // The request's cap is given on the response record; without it the default applies.
        if (c.limit != 0) response.bodyLimit = c.limit;
        const int result =
            c.post ? PostURL(Request(sim, "/answer"), "{}", buildRequestHeaders({0, &token}),
                             &response)
                   : GetURL(ConnectionTo(sim, &token), "/answer", {0, &token}, &response, false);
        if (taken) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(response.bodyText(), *c.reply.body);
            continue;
        }
        // A refused answer leaves neither status nor body on the response.
        EXPECT_EQ(result, kRedfishAnswerTooLarge);
        EXPECT_EQ(response.httpStatus, -1);
        EXPECT_EQ(response.body, nullptr);
        // One request and no pause: a too-long answer is not asked for again.
        EXPECT_EQ(sim.requests().size() - before, 1u);
        EXPECT_EQ(platform_.sleeps().size(), sleeps);
        EXPECT_EQ(CountLog(refused), refusals + 1);
    }
}

// ---- redirects -------------------------------------------------------------------------------

TEST_F(RedfishHttp, AGetFollowsARedirectOnlyToAPathOnTheSameBmcAndOnlyAFewTimes) {
    SimRedfish sim;
    SimRedfish elsewhere;  // another service on the same address: another BMC
    InitializeTrusting(sim.ca_file());
    // The same origin the connection's own requests name, so PathOnSameBmc accepts a location that
    // starts with it.
    const std::string own = "https://127.0.0.1:" + std::to_string(sim.port());
    const std::string other = "https://127.0.0.1:" + std::to_string(elsewhere.port());
    // Each case gives the Location the first 302 names, the expected result and how many requests
    // the service sees.
    struct Case {
        std::string location;
        int result;
        size_t requests;
    } cases[] = {
        {kUpdateService, 0, 2},
        {own + kUpdateService, 0, 2},
        {"\t" + std::string(kUpdateService) + "\t", 0, 2},  // optional white space around it
        {"\t" + own + kUpdateService + " \t", 0, 2},
        {"/redfish/v1/\tUpdateService", 0xE000 | 302, 1},  // a tab inside is no path
        {other + kUpdateService, 0xE000 | 302, 1},
        {"http://127.0.0.1:" + std::to_string(sim.port()) + kUpdateService, 0xE000 | 302, 1},
        {own + "@127.0.0.1:" + std::to_string(elsewhere.port()) + kUpdateService, 0xE000 | 302, 1},
        {"//127.0.0.1" + std::string(kUpdateService), 0xE000 | 302, 1},
        {"/loop", 0xE000 | 302, 1 + kRedfishRedirectHops},  // a loop: a few hops, then the answer
    };
    // /loop redirects to itself, so only the hop limit ends it.
    sim.script("GET", "/loop", {SimReply::with_status(302).with_header("Location", "/loop")});
    TestTokenSource token({"test-token"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        // Scripted again for every case, since each case names another location.
        sim.script("GET", "/start",
                   {SimReply::with_status(302).with_header("Location", c.location)});
        // The service counts requests across cases, so the count is taken before each.
        const size_t before = sim.requests().size();
        RedfishResponse response;
        EXPECT_EQ(GetURL(ConnectionTo(sim, &token), "/start", {0, &token}, &response, true),
                  c.result);
        EXPECT_EQ(sim.requests().size() - before, c.requests);
        if (c.result == 0) {
            EXPECT_EQ(sim.requests().back().target, kUpdateService);
        }
    }
    // No case reached the other service. Other ports, the @ trick and the double slash were
    // refused before connecting.
    EXPECT_EQ(elsewhere.connections_accepted(), 0u);
    // Other verbs follow none: their redirect is their answer.
    sim.script("POST", "/start",
               {SimReply::with_status(307).with_header("Location", kUpdateService)});
    // The 307's Location is not followed: the POST answers 0xE000 | 307, and the last request is
    // still /start.
    RedfishResponse response;
    EXPECT_EQ(PostURL(Request(sim, "/start"), "{}", buildRequestHeaders({0, &token}), &response),
              0xE000 | 307);
    EXPECT_EQ(sim.requests().back().target, "/start");
}

// ---- GET with retry cycles ------------------------------------------------------------------

TEST_F(RedfishHttp, AlwaysBusyBmcGetsElevenCyclesAndTheLastBodyIsKept) {
    SimRedfish sim;
    std::vector<SimReply> busy;
    // Eleven 503 answers, each body naming its try, so the kept body shows which answer was last.
    for (int i = 0; i <= 10; ++i) busy.push_back(SimReply::json(503, "{\"try\": " + std::to_string(i) + "}"));
    sim.script("GET", kUpdateService, busy);
    InitializeTrusting(sim.ca_file());
    TestTokenSource token({"t1", "t2", "test-token"});
    sim.set_token("");
    RedfishResponse response;
    // 0xE1F7 is 0xE000 | 503; the body kept is the eleventh.
    EXPECT_EQ(GetURL(ConnectionTo(sim, &token), kUpdateService, {0, &token}, &response, true),
              0xE1F7);
    EXPECT_EQ(response.bodyText(), "{\"try\": 10}");
    EXPECT_EQ(sim.requests().size(), 11u);
    EXPECT_EQ(token.calls(), 11u);  // a fresh token every cycle
    std::string url = "https://127.0.0.1:" + std::to_string(sim.port()) + kUpdateService;
    // The counter in the log line takes each value from 10 down to 0 once.
    for (int i = 0; i <= 10; ++i) {
        EXPECT_EQ(CountLog("Get: " + url + ", HttpStatus : 503, sleepSec = 10, RetCount = " +
                           std::to_string(i)),
                  1u);
    }
    // A 10-second pause follows every cycle, the last included.
    EXPECT_EQ(SleepSeconds(), std::vector<long>(11, 10));
}

TEST_F(RedfishHttp, AnAnswerThatIsNotRetriedEndsAfterOneCycle) {
    SimRedfish sim;
    sim.script("GET", kUpdateService, {SimReply::json(400, "{\"bad\": 1}")});
    InitializeTrusting(sim.ca_file());
    TestTokenSource token({"test-token"});
    RedfishResponse response;
    // 0xE190 is 0xE000 | 400; a 400 ends the cycles at once.
    EXPECT_EQ(GetURL(ConnectionTo(sim, &token), kUpdateService, {0, &token}, &response, true),
              0xE190);
    EXPECT_EQ(sim.requests().size(), 1u);
    // No pause either: an answer that is not retried is returned straight away.
    EXPECT_TRUE(platform_.sleeps().empty());
    EXPECT_EQ(response.bodyText(), "{\"bad\": 1}");
}

TEST_F(RedfishHttp, WithoutRetriesA404GetsOneCycleLoggedWithCounterTen) {
    SimRedfish sim;
    InitializeTrusting(sim.ca_file());
    TestTokenSource token({"test-token"});
    RedfishResponse response;
    // 0xE194 is 0xE000 | 404.
    EXPECT_EQ(GetURL(ConnectionTo(sim, &token), "/redfish/v1/Nothing", {0, &token}, &response,
                     false),
              0xE194);
    auto log = LogMessages();
    // Without retries one cycle runs, and its counter starts at 10 as in the retried case.
    long retry_lines = std::count_if(log.begin(), log.end(),
                                     [](const std::string& l) { return l.starts_with("Get: "); });
    EXPECT_EQ(retry_lines, 1);
    EXPECT_TRUE(log.end() != std::find_if(log.begin(), log.end(), [](const std::string& l) {
                    return l.starts_with("Get: ") && l.ends_with("RetCount = 10");
                }));
    // Even the single cycle ends with a 10-second pause.
    EXPECT_EQ(SleepSeconds(), (std::vector<long>{10}));
}

TEST_F(RedfishHttp, AStaleBusyStatusKeepsTheCyclesGoingThroughFailedTransfers) {
    SimRedfish sim;
    sim.script("GET", kUpdateService,
               {SimReply::json(503, "{\"busy\": true}"), SimReply::close_without_answer(),
                SimReply::close_without_answer(), SimReply::close_without_answer(),
                SimReply::profile()});
    InitializeTrusting(sim.ca_file());
    TestTokenSource token({"test-token"});
    RedfishResponse response;
    // The 503, three dropped connections and then the profile's 200; the 503 keeps the cycles
    // going through the failed transfers.
    EXPECT_EQ(GetURL(ConnectionTo(sim, &token), kUpdateService, {0, &token}, &response, true), 0);
    EXPECT_EQ(response.httpStatus, 200);
    // Five answers scripted, five requests made.
    EXPECT_EQ(sim.requests().size(), 5u);
    EXPECT_EQ(CountLog("curl error code for conversion = 52"), 1u);  // the second cycle: 0xC034
    // Code 52 is the library's empty-reply code, which each dropped connection gives.
    EXPECT_EQ(CountLog("localGetURL Ret Value = 52"), 3u);
    // Between cycles 1-2 and 2-3, plus three pauses after the failed attempts, mutex held.
    EXPECT_EQ(SleepSeconds(), (std::vector<long>{10, 10, 10, 10, 10}));
}

TEST_F(RedfishHttp, AFailedTransferLeavesTheResponseAsItWas) {
    SimRedfish sim;
    sim.script("POST", "/drop", {SimReply::close_without_answer()});
    InitializeTrusting(sim.ca_file());
    TestTokenSource token({"test-token"});
    RedfishResponse response;
    // An earlier body and status that a failed transfer must not overwrite.
    response.body = std::make_unique<std::string>("earlier");
    response.httpStatus = 299;
    // 0xC034 is 0xC000 | 52, a dropped connection.
    EXPECT_EQ(PostURL(Request(sim, "/drop"), "{}", buildRequestHeaders({0, &token}), &response),
              0xC034);
    EXPECT_EQ(response.bodyText(), "earlier");
    EXPECT_EQ(response.httpStatus, 299);
}

// ---- headers and secrets --------------------------------------------------------------------

TEST_F(RedfishHttp, TheBearerLineIsSentOnceAndOnlyForAPrintableToken) {
    SimRedfish sim;
    sim.set_token("");
    InitializeTrusting(sim.ca_file());
    // The tokens are a printable one, an empty one and one carrying CR, LF and a second header
    // line.
    struct Case {
        std::string token;
        size_t lines;
    } cases[] = {{"T", 1}, {"", 0}, {"T\r\nX-Injected: y", 0}};
    for (const auto& c : cases) {
        TestTokenSource token({c.token});
        RedfishResponse response;
        EXPECT_EQ(GetURL(ConnectionTo(sim, &token), kUpdateService, {0, &token}, &response, false),
                  0);
    }
    auto requests = sim.requests();
    ASSERT_EQ(requests.size(), 3u);
    // The printable token goes out once as "bearer T".
    EXPECT_EQ(requests[0].header_count("Authorization"), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), "bearer T");
    EXPECT_EQ(requests[1].header_count("Authorization"), 0u);
    EXPECT_EQ(requests[2].header_count("Authorization"), 0u);
    // The refused token's injected header line never reached the service.
    EXPECT_EQ(requests[2].header_count("X-Injected"), 0u);
    // Only the third token is refused with a log line; the empty one is skipped without it.
    EXPECT_EQ(CountLog("Refused a bearer token that is not printable ASCII; no Authorization sent"),
              1u);
    // Only the request that sent a bearer line logs OAuth use.
    EXPECT_EQ(CountLog("Using OAuth Authentication"), 1u);
}

TEST_F(RedfishHttp, NoTokenPasswordOrSessionCookieReachesTheDebugLog) {
    SimRedfish sim;
    sim.set_token("TOKEN-SECRET");
    // The same password is sent through the basic-auth object below, so the log can be searched
    // for it.
    sim.set_basic_credentials("root", "Pa55-secret-word");
    // The answer carries a cookie and an X-Auth-Token, both of which must stay out of the log.
    sim.script("POST", kPush,
               {SimReply::json(202, "{}")
                    .with_header("Set-Cookie", "session=COOKIE-SECRET; Secure")
                    .with_header("X-Auth-Token", "XAUTH-SECRET")
                    .with_header("Location", "/redfish/v1/TaskService/TaskMonitors/1")});
    InitializeTrusting(sim.ca_file());
    kp::test::write_file(dir_ / "image.bin", "firmware");
    TestTokenSource token({"TOKEN-SECRET"});
    {   // bearer token
        RedfishResponse response;
        EXPECT_EQ(GetURL(ConnectionTo(sim, &token), kUpdateService, {0, &token}, &response, false),
                  0);
    }
    IKPXRedfishBasicAuthMethod* basic = nullptr;
    // The basic-auth object is created by the library and deleted by the caller below.
    ASSERT_EQ(API_KPX_REDFISH::CreateRedfishBasicAuthIF("root", "Pa55-secret-word", &basic), 0);
    RedfishConnectionInfo c = ConnectionTo(sim, basic);
    // Switches the connection's auth kind to basic for this upload.
    c.auth.authType = REDFISH_AUTH_BASIC;
    RedfishResponse response;
    EXPECT_EQ(FileUploadWithPostData(buildRequest(c, kPush, "", c.auth), dir_ / "image.bin", "{}",
                                     buildRequestHeaders(c.auth), &response),
              0);
    // The raw head still holds the cookie, so only the redaction keeps it out of the log.
    EXPECT_NE(response.headerText().find("COOKIE-SECRET"), std::string::npos);
    KPX_DEBUG_LOG("Header Response : %s", RedactHeaderText(response.headerText()).c_str());
    delete basic;
    std::string log = LogText();
    // The whole log is searched for each secret, whatever the line.
    for (const char* secret : {"TOKEN-SECRET", "Pa55-secret-word", "COOKIE-SECRET", "XAUTH-SECRET"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
    EXPECT_EQ(CountLog("Using Basic Authentication"), 1u);
    // The upload carried the credentials as a Basic Authorization header.
    EXPECT_EQ(sim.requests().back().header("Authorization").rfind("Basic ", 0), 0u);
}

// ---- BMC paths -------------------------------------------------------------------------------

TEST_F(RedfishHttp, AnUnsafePathIsRefusedByEveryVerbWithoutConnecting) {
    SimRedfish sim;
    InitializeTrusting(sim.ca_file());
    kp::test::write_file(dir_ / "image.bin", "firmware");
    std::string image = dir_ / "image.bin";
    TestTokenSource token({"test-token"});
    SetMultipartPushEnabled(true);
    // Refused in turn: no leading slash, a double slash, a blank, a backslash, a relative name and
    // an empty path.
    for (const char* path : {"@h/x", "//h/x", "/a b", "/a\\b", "x", ""}) {
        RedfishRequestInfo request = Request(sim, path, &token);
        // A refused path leaves the url empty; every verb must fail on it before connecting.
        EXPECT_TRUE(request.url.empty()) << path;
        // The GET builds its own URL from the path, so it is tested separately from the verbs that
        // take the prepared request.
        std::vector<std::function<int(RedfishResponse*)>> verbs = {
            [&](RedfishResponse* r) { return GetURL(ConnectionTo(sim, &token), path, {0, &token}, r, true); },
            [&](RedfishResponse* r) { return PostURL(request, "{}", {}, r); },
            [&](RedfishResponse* r) { return PatchURL(request, "{}", {}, r); },
            [&](RedfishResponse* r) { return DeleteURL(request, {}, r); },
            [&](RedfishResponse* r) { return FileUpload(request, image, {}, r); },
            [&](RedfishResponse* r) { return FileUploadWithPostData(request, image, "{}", {}, r); },
            [&](RedfishResponse* r) { return FileUploadForRollback(request, image, "{}", {}, r); },
            [&](RedfishResponse* r) { return FileUploadPostData(request, image, {}, r, 1); },
        };
        for (size_t v = 0; v < verbs.size(); ++v) {
            RedfishResponse response;
            // Every verb gives the general failure code and leaves the status at -1.
            EXPECT_EQ(verbs[v](&response), RF_GENERAL_FAILURE) << path << " verb " << v;
            EXPECT_EQ(response.httpStatus, -1);
        }
    }
    // No connection was accepted and no pause was taken for any path.
    EXPECT_EQ(sim.connections_accepted(), 0u);
    EXPECT_TRUE(platform_.sleeps().empty());
}

TEST_F(RedfishHttp, EveryVerbRefusesAMissingResponseRecord) {
    SimRedfish sim;
    InitializeTrusting(sim.ca_file());
    RedfishRequestInfo request = Request(sim, kPush);
    // Every verb with a null response record, each of which must refuse before any transfer.
    std::vector<std::function<int()>> verbs = {
        [&] { return GetURL(ConnectionTo(sim, nullptr), kPush, {}, nullptr, true); },
        [&] { return PostURL(request, "{}", {}, nullptr); },
        [&] { return PatchURL(request, "{}", {}, nullptr); },
        [&] { return DeleteURL(request, {}, nullptr); },
        [&] { return FileUpload(request, "f", {}, nullptr); },
        [&] { return FileUploadWithPostData(request, "f", "{}", {}, nullptr); },
        [&] { return FileUploadForRollback(request, "f", "{}", {}, nullptr); },
        [&] { return FileUploadPostData(request, "f", {}, nullptr, 1); },
    };
    for (auto& verb : verbs) EXPECT_EQ(verb(), RF_GENERAL_FAILURE);
    // Each refusal logs exactly one line.
    EXPECT_EQ(CountLog("HTTPResponse handle is NULL"), verbs.size());
    EXPECT_EQ(sim.connections_accepted(), 0u);
}

// A stop ends the GET's retries without another pause or request, aborts a transfer in flight
// within a few seconds (not at its time-outs), and from then on no verb sends anything: each
// answers as a transfer the stop aborted (0xC000 | 42).
TEST_F(RedfishHttp, AStopEndsRetriesAndTransfersAndSendsNothingMore) {
    SimRedfish sim;
    InitializeTrusting(sim.ca_file());
    TestTokenSource token({"test-token"});
    // request_stop with SIGTERM, as a signal handler would.
    const auto stop = [] { kp::request_stop(SIGTERM); };
    // In the pause after a busy answer.
    sim.script("GET", kUpdateService, {SimReply::with_status(503)});
    // The stop is requested during the pause after the 503, so the next cycle must not start.
    platform_.on_sleep([stop](milliseconds) { stop(); });
    RedfishResponse busy;
    // The GET gives the abort code, 0xC000 | 42, though the BMC only said it was busy.
    EXPECT_EQ(GetURL(ConnectionTo(sim, &token), kUpdateService, {0, &token}, &busy, true),
              0xC000 | CURLE_ABORTED_BY_CALLBACK);
    // The hook is reset so later pauses do nothing.
    platform_.on_sleep([](milliseconds) {});
    EXPECT_EQ(sim.requests().size(), 1u);
    EXPECT_EQ(SleepSeconds(), std::vector<long>{10});
    EXPECT_EQ(CountLog("The GET's retry cycles given up: the run is stopping"), 1u);

    // While the answer is awaited.
    kp::clear_stop_for_tests();
    // This time the stop is requested while the service holds the request unanswered.
    sim.script("GET", kUpdateService, {SimReply::never_answer().calling(stop)});
    const auto start = std::chrono::steady_clock::now();
    RedfishResponse held;
    EXPECT_EQ(GetURL(ConnectionTo(sim, &token), kUpdateService, {0, &token}, &held, true),
              0xC000 | CURLE_ABORTED_BY_CALLBACK);
    // The transfer in flight ends within five seconds, well before its time-outs.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(sim.requests().size(), 2u);
    EXPECT_EQ(SleepSeconds(), std::vector<long>{10});

    kp::test::write_file(dir_ / "image.bin", "firmware");
    const std::string image = dir_ / "image.bin";
    // Built once, before the verbs run; each verb then hits the stop.
    const RedfishRequestInfo request = Request(sim, kPush, &token);
    // Taken after the two GETs, so any connection by a verb shows.
    const size_t accepted = sim.connections_accepted();
    std::vector<std::function<int(RedfishResponse*)>> verbs = {
        [&](RedfishResponse* r) { return GetURL(ConnectionTo(sim, &token), kPush, {0, &token}, r, true); },
        [&](RedfishResponse* r) { return GetURLOnce(ConnectionTo(sim, &token), kPush, {0, &token}, r); },
        [&](RedfishResponse* r) { return PostURL(request, "{}", {}, r); },
        [&](RedfishResponse* r) { return PatchURL(request, "{}", {}, r); },
        [&](RedfishResponse* r) { return DeleteURL(request, {}, r); },
        [&](RedfishResponse* r) { return FileUpload(request, image, {}, r); },
        [&](RedfishResponse* r) { return FileUploadWithPostData(request, image, "{}", {}, r); },
        [&](RedfishResponse* r) { return FileUploadPostData(request, image, {}, r, 1); },
    };
    for (size_t v = 0; v < verbs.size(); ++v) {
        RedfishResponse response;
        EXPECT_EQ(verbs[v](&response), 0xC000 | CURLE_ABORTED_BY_CALLBACK) << "verb " << v;
        EXPECT_EQ(response.httpStatus, -1) << "verb " << v;
    }
    // No verb connected, sent a request or paused.
    EXPECT_EQ(sim.connections_accepted(), accepted);
    EXPECT_EQ(sim.requests().size(), 2u);
    EXPECT_EQ(SleepSeconds(), std::vector<long>{10});
}

TEST_F(RedfishHttp, TheUrlPutsAnIpv6AddressInBrackets) {
    RedfishConnectionInfo c;
    c.port = 443;
    c.host = "fe80::1";
    // The family is given as Linux's raw value for AF_INET6; that alone makes the URL put the
    // address in brackets.
    c.addressFamily = 10;
    EXPECT_EQ(buildRequest(c, "/redfish/v1/Managers/bmc", "", c.auth).url,
              "https://[fe80::1]:443/redfish/v1/Managers/bmc");
    // The AF_INET value, under which the address goes in the URL as it is.
    c.host = "169.254.1.1";
    c.addressFamily = 2;
    EXPECT_EQ(buildRequest(c, "/redfish/v1/Managers/bmc", "", c.auth).url,
              "https://169.254.1.1:443/redfish/v1/Managers/bmc");
}

// ---- uploads ---------------------------------------------------------------------------------

std::string JsonTargets(const std::string& parameters) {
    cJSON* root = cJSON_Parse(parameters.c_str());
    // GetJsonItemAsString prints the array; "<not JSON>" marks text that does not parse.
    std::string text = root != nullptr ? GetJsonItemAsString(root, "Targets") : "<not JSON>";
    cJSON_Delete(root);
    // Blanks and line breaks of the printed form are dropped, so ["/x"] compares as written.
    return RemoveWhitespace(text);
}

TEST_F(RedfishHttp, TheHtmlFormSendsTheFileItsPathAndTheSubmitField) {
    // The trovik16 profile answers the form upload with 201.
    SimRedfish sim(SimRedfishOptions{.profile = "trovik16"});
    InitializeTrusting(sim.ca_file());
    std::string image = dir_ / "bios.exe";
    kp::test::write_file(image, "MZ firmware bytes");
    TestTokenSource token({"test-token"});
    RedfishResponse response;
    EXPECT_EQ(FileUpload(Request(sim, "/redfish/v1/UpdateService/FirmwareInventory"), image,
                         buildRequestHeaders({0, &token}), &response),
              0);
    EXPECT_EQ(response.httpStatus, 201);
    const auto requests = sim.requests();
    const auto& parts = requests.at(0).parts;
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].name, "sendfile");
    // The file part carries only the file's base name.
    EXPECT_EQ(parts[0].filename, "bios.exe");
    EXPECT_EQ(parts[0].data, "MZ firmware bytes");
    EXPECT_EQ(parts[1].name, "filename");
    // The "filename" field carries the full local path.
    EXPECT_EQ(parts[1].data, image);
    EXPECT_EQ(parts[2].name, "submit");
    // The submit field is sent with the value "send".
    EXPECT_EQ(parts[2].data, "send");
}

TEST_F(RedfishHttp, UploadsCarryTheFileAndTheParametersInTheAskedOrder) {
    SimRedfish sim;
    InitializeTrusting(sim.ca_file());
    std::string image = dir_ / "image.bin";
    kp::test::write_file(image, std::string(300000, 'F'));
    TestTokenSource token({"test-token"});
    auto headers = buildRequestHeaders({0, &token});
    struct Case {
        const char* name;
        std::function<int(RedfishResponse*)> upload;
        std::vector<std::string> part_names;
        std::string targets;
    } cases[] = {
        {"with post data",
         [&](RedfishResponse* r) {
             return FileUploadWithPostData(Request(sim, kPush), image, R"({"Targets": ["/x"]})",
                                           headers, r);
         },
         {"UpdateFile", "UpdateParameters"}, "[\"/x\"]"},
        {"rollback",
         [&](RedfishResponse* r) {
             return FileUploadForRollback(Request(sim, kPush), image, R"({"Targets": []})",
                                          headers, r);
         },
         {"UpdateFile", "UpdateParameters"}, "[]"},
        {"multipart push, kind 1",
         [&](RedfishResponse* r) {
             // Multipart push is switched on inside each push case, since FileUploadPostData reads
             // it at the time of the call.
             SetMultipartPushEnabled(true);
             return FileUploadPostData(Request(sim, kPush), image, headers, r, 1);
         },
         {"UpdateParameters", "UpdateFile"}, "[]"},
        {"multipart push, kind 2",
         [&](RedfishResponse* r) {
             SetMultipartPushEnabled(true);
             // Kind 2 names the BMC's manager in Targets; kind 1 names none.
             return FileUploadPostData(Request(sim, kPush), image, headers, r, 2);
         },
         {"UpdateParameters", "UpdateFile"}, "[\"/redfish/v1/Managers/bmc\"]"},
    };
    for (auto& c : cases) {
        RedfishResponse response;
        EXPECT_EQ(c.upload(&response), 0) << c.name;
        SCOPED_TRACE(c.name);
        const kp::test::SimRequest request = sim.requests().back();
        ASSERT_EQ(request.parts.size(), 2u);
        std::vector<std::string> names = {request.parts[0].name, request.parts[1].name};
        EXPECT_EQ(names, c.part_names);
        // Parts are picked by name, so their content is checked whatever order the case expects.
        const auto& file = request.parts[0].name == "UpdateFile" ? request.parts[0] : request.parts[1];
        const auto& parameters = request.parts[0].name == "UpdateFile" ? request.parts[1] : request.parts[0];
        EXPECT_EQ(file.content_type, "application/octet-stream");
        EXPECT_EQ(file.filename, "image.bin");
        // 300000 bytes are checked by size and digest rather than compared whole.
        EXPECT_EQ(file.size, 300000u);
        EXPECT_EQ(file.sha256, sha256_hex(std::string(300000, 'F')));
        EXPECT_EQ(parameters.content_type, "application/json");
        EXPECT_EQ(JsonTargets(parameters.data), c.targets);
    }
}

TEST_F(RedfishHttp, WithoutMultipartPushTheFileIsTheRawBody) {
    SimRedfish sim;
    InitializeTrusting(sim.ca_file());
    std::string bytes;
    // i * 7 cut to a char gives a varying byte pattern, so an upload that dropped or reordered
    // bytes would change the digest.
    for (int i = 0; i < 3 * 1024 * 1024; ++i) bytes.push_back(static_cast<char>(i * 7));
    kp::test::write_file(dir_ / "image.bin", bytes);
    TestTokenSource token({"test-token"});
    RedfishResponse response;
    EXPECT_EQ(FileUploadPostData(Request(sim, kPush), dir_ / "image.bin",
                                 buildRequestHeaders({0, &token}), &response, 1),
              0);
    EXPECT_EQ(response.httpStatus, 202);
    const auto request = sim.requests().at(0);
    // Without multipart push the file is the whole body, not a form part.
    EXPECT_FALSE(request.multipart);
    EXPECT_EQ(request.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(request.body_size, bytes.size());
    EXPECT_EQ(request.body_sha256, sha256_hex(bytes));
}

TEST_F(RedfishHttp, AnUnreadableFileIsNeverSent) {
    SimRedfish sim;
    InitializeTrusting(sim.ca_file());
    std::filesystem::create_directory(dir_ / "a_folder");
    RedfishRequestInfo request = Request(sim, kPush);
    // A missing file and a folder must both be refused.
    for (std::string file : {dir_ / "missing.bin", dir_ / "a_folder"}) {
        for (bool multipart : {false, true}) {
            SetMultipartPushEnabled(multipart);
            RedfishResponse response;
            // Refused with multipart push on and off, before any connection.
            EXPECT_EQ(FileUploadPostData(request, file, {}, &response, 1), RF_GENERAL_FAILURE);
        }
        RedfishResponse response;
        EXPECT_EQ(FileUpload(request, file, {}, &response), RF_GENERAL_FAILURE);
        EXPECT_EQ(FileUploadWithPostData(request, file, "{}", {}, &response), RF_GENERAL_FAILURE);
    }
    // None of the refused uploads connected.
    EXPECT_EQ(sim.connections_accepted(), 0u);
}

TEST_F(RedfishHttp, PatchAndDeleteUseTheirMethodsAndAnswerByStatus) {
    SimRedfish sim;
    InitializeTrusting(sim.ca_file());
    TestTokenSource token({"test-token"});
    auto headers = buildRequestHeaders({0, &token});
    // Content-Type is added to the shared headers for the PATCH body.
    headers["Content-Type"] = "application/json";
    RedfishResponse response;
    EXPECT_EQ(PatchURL(Request(sim, kUpdateService), R"({"HttpPushUriOptions": {}})", headers,
                       &response),
              0);
    // An unknown job gives 404 from the service, returned as 0xE194, that is 0xE000 | 404.
    EXPECT_EQ(DeleteURL(Request(sim, "/redfish/v1/Managers/Trovik.Embedded.1/Jobs/JID_404"),
                        headers, &response),
              0xE194);
    auto requests = sim.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "PATCH");
    EXPECT_EQ(requests[0].body, R"({"HttpPushUriOptions": {}})");
    EXPECT_EQ(requests[1].method, "DELETE");
}

TEST_F(RedfishHttp, ParameterTextsNameTheirTargetsAndTheApplyTime) {
    // Parsed and printed compact, so the texts compare regardless of their formatting; "?" marks
    // text that does not parse.
    auto parse = [](const std::string& text) {
        cJSON* root = cJSON_Parse(text.c_str());
        char* compact = root != nullptr ? cJSON_PrintUnformatted(root) : nullptr;
        std::string out = compact != nullptr ? compact : "?";
        cJSON_free(compact);
        cJSON_Delete(root);
        return out;
    };
    // The plain parameters name no target and apply on reset.
    EXPECT_EQ(parse(composeUpdateParameters()),
              R"({"Targets":[],"@Redfish.OperationApplyTime":"OnReset"})");
    // The Trovik form adds its manager as the target and an OEM operation type.
    EXPECT_EQ(parse(composeTrovikUpdateParameters()),
              R"({"Targets":["/redfish/v1/Managers/bmc"],"Oem":{"Vesk":{"OperationType":"update"}},"@Redfish.OperationApplyTime":"OnReset"})");
}

}  // namespace
