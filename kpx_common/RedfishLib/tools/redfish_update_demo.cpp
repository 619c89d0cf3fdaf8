// One firmware install through the update services against a simulated BMC (IPMI) and its
// simulated Redfish service, both in this process, for reviewers. Pauses are counted, never
// slept; nothing of the machine is touched.
// Usage: redfish_update_demo --profile trovik16|trovik17|ymb <image>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include "KPXImplRedfishSoftwareUpdate.h"
#include "KPXRedfishIFBuilder.h"
#include "fake_platform.h"
#include "sim_redfish.h"
#include "temp_dir.h"

namespace {

// The simulated shell answers the command "ldconfig -p | grep libcurl.so" with this listing; every
// other captured command gets status 256 and no text.
constexpr char kCurlListing[] =
    "\tlibcurl.so.4 (libc6,x86-64) => /lib/x86_64-linux-gnu/libcurl.so.4\n";

// Exit status 2 is shared with main's missing-image case; run's failures use 1.
int usage() {
    std::fprintf(stderr, "usage: redfish_update_demo --profile trovik16|trovik17|ymb <image>\n");
    return 2;
}

// The simulated BMC of the profile: kind, generation, and the service's address on its link.
void describeBmc(kp::test::SimBmc& bmc, const std::string& profile, int port) {
    bmc.update([&](kp::test::SimBmc::State& s) {
        s.kind = profile == "ymb" ? kp::test::SimBmc::Kind::Ymb : kp::test::SimBmc::Kind::Trovik;
        s.generation = profile == "trovik16" ? 0x50 : 0x60;
        s.usb.address_text = "127.0.0.1";
        s.usb.https_port = static_cast<uint16_t>(port);
    });
}

// The road is read from the kind and generation code the update object settled on. For example,
// kind 1 with generation code 6 fails the first test and kind 2, so it falls through to the last
// text.
const char* roadOf(const KPXImplRedfishSoftwareUpdate& update) {
    if (update.bmcType() == 1 && update.generation() <= 5) {
        return "Trovik: form upload to the firmware inventory, OEM install action, job poll";
    }
    if (update.bmcType() == 2) return "push: apply-time PATCH, push upload, task-monitor poll";
    return "push: push upload, task read at its task address";
}

// Each line has the method padded to six columns, then the target. Multipart requests list each
// part's name and size; other requests show their body size only when it is nonzero.
void printRequests(const kp::test::SimRedfish& sim) {
    std::printf("requests:\n");
    for (const auto& r : sim.requests()) {
        std::printf("  %-6s %s", r.method.c_str(), r.target.c_str());
        if (r.multipart) {
            std::printf("  [multipart:");
            for (const auto& p : r.parts) {
                std::printf(" %s(%llu)", p.name.c_str(), static_cast<unsigned long long>(p.size));
            }
            std::printf("]");
        } else if (r.body_size > 0) {
            std::printf("  [%llu bytes]", static_cast<unsigned long long>(r.body_size));
        }
        std::printf("\n");
    }
}

int run(const std::string& profile, const std::string& image) {
    kp::test::TempDir work;
    // Changing folder comes before the platform and Initialize, so "debug_status.log" and anything
    // else written lands in the temporary folder.
    kp::test::ScopedChdir inWork(work.path());
    kp::test::FakePlatform platform(work.str());
    // Lines starting with "lsmod " succeed, so the IPMI modules look loaded; any other shell line
    // fails with -1.
    platform.on_shell(
        [](const std::string& line) { return line.rfind("lsmod ", 0) == 0 ? 0 : -1; });
    platform.on_shell_capture([](const std::string& line) {
        if (line == "ldconfig -p | grep libcurl.so") return kp::ShellOutput{0, kCurlListing};
        return kp::ShellOutput{256, ""};
    });
    platform.host_network();
    kp::test::SimRedfishOptions options;
    options.profile = profile;
    kp::test::SimRedfish sim(options);
    describeBmc(platform.bmc(), profile, sim.port());

    RedfishTlsSettings tls;
    tls.ca_file = sim.ca_file();
    API_KPX_REDFISH::SetTlsSettings(tls);
    if (API_KPX_REDFISH::Initialize("debug_status.log") != 0) {
        std::fprintf(stderr, "redfish_update_demo: the HTTP library cannot be loaded\n");
        return 1;
    }
    // The unique_ptr takes whatever the creator left, even on failure. The connection only borrows
    // the token, so the token must outlive the update.
    IKPXRedfishOAuthMethod* rawToken = nullptr;
    int code = API_KPX_REDFISH::CreateRedfishOAuthAuthIF(&rawToken);
    std::unique_ptr<IKPXRedfishOAuthMethod> token(rawToken);
    JobWaitStatusInfo wait;
    RedfishConnectionInfo connection;
    connection.host = "127.0.0.1";
    connection.port = sim.port();
    connection.auth = {REDFISH_AUTH_BEARER_TOKEN, token.get()};
    connection.jobWaitStatus = &wait;
    IKPXRedfishSoftwareUpdate* rawUpdate = nullptr;
    // The builder runs only when the token was created; otherwise code keeps the token's failure
    // and update stays null.
    if (code == 0) code = API_KPX_REDFISH::CreateRedfishUpdateIF(connection, &rawUpdate);
    std::unique_ptr<IKPXRedfishSoftwareUpdate> update(rawUpdate);
    std::printf("profile: %s\nbuilder: 0x%x\n", profile.c_str(), static_cast<unsigned>(code));
    int result = code;
    if (update) {
        IKPXRedfishUpdateJobMessage* rawMessage = nullptr;
        result = update->InstallPackageWithJobMessage(image.c_str(), &rawMessage);
        std::unique_ptr<IKPXRedfishUpdateJobMessage> message(rawMessage);
        // A dynamic_cast to a reference throws std::bad_cast if the builder returned another type;
        // main catches it and exits 1.
        const auto& impl = dynamic_cast<const KPXImplRedfishSoftwareUpdate&>(*update);
        std::printf("BMC kind %d, generation code %d\nroad: %s\n", impl.bmcType(),
                    impl.generation(), roadOf(impl));
        if (message) {
            std::printf("job message: %s (%s)\n", message->getMessage().c_str(),
                        message->getMessageId().c_str());
        }
    }
    printRequests(sim);
    long slept = 0;
    // Pauses are summed as raw counts and divided by 1000 for the seconds shown; pauses of 5000
    // and 2500 print 7.5 s.
    for (auto pause : platform.sleeps()) slept += static_cast<long>(pause.count());
    std::printf("pauses: %zu, %.1f s counted, none slept\nresult: %d (0x%x)\n",
                platform.sleeps().size(), static_cast<double>(slept) / 1000.0, result,
                static_cast<unsigned>(result));
    // The update goes first because its connection points at the token, and both go before
    // Finalize takes the library down.
    update.reset();
    token.reset();
    API_KPX_REDFISH::Finalize();
    return result == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Exactly three arguments are needed, the first being "--profile".
    if (argc != 4 || std::strcmp(argv[1], "--profile") != 0) return usage();
    const std::string profile = argv[2];
    if (profile != "trovik16" && profile != "trovik17" && profile != "ymb") return usage();
    try {
        // The demo works in a folder of its own: an image named relative to the caller's folder
        // is found from there.
        const std::filesystem::path image = std::filesystem::absolute(argv[3]);
        // A directory or a missing path exits 2 before anything is started.
        if (!std::filesystem::is_regular_file(image)) {
            std::fprintf(stderr, "redfish_update_demo: no image file %s\n", image.c_str());
            return 2;
        }
        return run(profile, image.string());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "redfish_update_demo: %s\n", e.what());
        return 1;
    }
}
