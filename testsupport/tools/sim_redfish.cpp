// The simulated Redfish service as a process of its own, for reviewers and benchmarks:
//   sim_redfish [--profile trovik16|trovik17|ymb] [--address IP]... [--token T]
// prints "port <n>" and "ca <file>", then serves until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "sim_redfish.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: sim_redfish [--profile trovik16|trovik17|ymb] [--address IP]... "
                 "[--token TOKEN]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    kp::test::SimRedfishOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) return usage();
        std::string value = argv[++i];
        if (arg == "--profile") options.profile = value;
        else if (arg == "--address") options.addresses.push_back(value);
        else if (arg == "--token") options.token = value;
        else return usage();
    }
    // Every thread the service starts inherits the blocked set; only sigwait takes them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    try {
        kp::test::SimRedfish sim(options);
        std::printf("port %d\nca %s\n", sim.port(), sim.ca_file().c_str());
        std::fflush(stdout);
        int signal_number = 0;
        sigwait(&stop, &signal_number);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sim_redfish: %s\n", e.what());
        return 1;
    }
    return 0;
}
