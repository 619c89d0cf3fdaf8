// What the Redfish tests share: a temporary current folder for the debug log, a fake platform
// rooted in it, the library's process-wide state reset around each test, a test token source
// and connection records aimed at a simulated service.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "DebugLog_testing.h"
#include "KPXCurlCommon.h"
#include "KPXRedfishIFBuilder.h"
#include "RedfishLib_testing.h"
#include "debug_log_lines.h"
#include "fake_platform.h"
#include "files.h"
#include "sim_redfish.h"
#include "stop_latch.h"
#include "temp_dir.h"

namespace redfish_test {

inline constexpr char kSystemCurlListing[] =
    "\tlibcurl.so.4 (libc6,x86-64) => /lib/x86_64-linux-gnu/libcurl.so.4\n"
    "\tlibcurl.so (libc6,x86-64) => /lib/x86_64-linux-gnu/libcurl.so\n";

// Hands out the tokens given, one per call, the last one again and again.
class TestTokenSource : public IKPXRedfishOAuthMethod {
public:
    explicit TestTokenSource(std::vector<std::string> tokens) : tokens_(std::move(tokens)) {}
    std::string getToken() override {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t i = std::min(calls_++, tokens_.size() - 1);
        return tokens_.empty() ? std::string() : tokens_[i];
    }
    size_t calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> tokens_;
    size_t calls_ = 0;
};

// How many requests the service took with this method and target.
inline size_t count_requests(const kp::test::SimRedfish& sim, const std::string& method,
                             const std::string& target) {
    auto all = sim.requests();
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const auto& r) {
        return r.method == method && r.target == target;
    }));
}

class RedfishTest : public ::testing::Test {
protected:
    RedfishTest() {
        kp::clear_stop_for_tests();
        ResetDebugLogForTesting();
        ResetRedfishLibraryForTesting();
        platform_.on_shell_capture([](const std::string& line) {
            if (line == "ldconfig -p | grep libcurl.so") return kp::ShellOutput{0, kSystemCurlListing};
            return kp::ShellOutput{256, ""};
        });
    }
    ~RedfishTest() override {
        API_KPX_REDFISH::Finalize();
        ResetRedfishLibraryForTesting();
        ResetDebugLogForTesting();
        kp::clear_stop_for_tests();
    }

    // Initialises the library over the system's HTTP library, anchored on `ca_file`.
    void InitializeTrusting(const std::string& ca_file, RedfishTimeouts timeouts = {}) {
        RedfishTlsSettings tls;
        tls.ca_file = ca_file;
        ASSERT_EQ(API_KPX_REDFISH::SetTlsSettings(tls), 0);
        ASSERT_EQ(API_KPX_REDFISH::SetTimeouts(timeouts), 0);
        ASSERT_EQ(API_KPX_REDFISH::Initialize("debug_status.log"), 0);
    }

    static RedfishConnectionInfo ConnectionTo(const kp::test::SimRedfish& sim,
                                              IKPXRedfishAuthMethod* auth, bool ipv6 = false) {
        RedfishConnectionInfo c;
        c.addressFamily = ipv6 ? 10 : 2;
        c.host = ipv6 ? "::1" : "127.0.0.1";
        c.port = sim.port();
        c.auth.authType = REDFISH_AUTH_BEARER_TOKEN;
        c.auth.authObject = auth;
        return c;
    }

    std::vector<std::string> LogMessages() const {
        return kp::test::debug_log_messages(dir_ / "debug_status.log");
    }
    std::string LogText() const {
        std::string path = dir_ / "debug_status.log";
        return kp::test::file_exists(path) ? kp::test::read_file(path) : std::string();
    }
    size_t CountLog(const std::string& message) const {
        auto m = LogMessages();
        return static_cast<size_t>(std::count(m.begin(), m.end(), message));
    }

    kp::test::TempDir dir_;
    kp::test::ScopedChdir cwd_{dir_.path()};
    kp::test::FakePlatform platform_{dir_.str()};
};

}  // namespace redfish_test
