// runcmd <folder> "<command line>" <seconds>: runs one command the way the package runs a
// plug-in and prints the runner's code, the status text and the sizes of both outputs.
#include <cstdio>
#include <cstdint>
#include <optional>
#include <string>

#include "kp_cmd_execute.h"
#include "text.h"

int main(int argc, char** argv) {
    std::optional<uint64_t> seconds;
    if (argc == 4) seconds = kp::parse_unsigned<uint64_t>(argv[3]);
    if (!seconds) {
        std::fprintf(stderr, "usage: runcmd <folder> \"<command line>\" <seconds>\n");
        return 2;
    }
    kp::CmdOutcome outcome = kp::run_command_with_timeout(argv[2], argv[1], *seconds);
    std::printf("code: %u\nstatus: %s\nstdout: %llu bytes\nstderr: %llu bytes\n", outcome.code,
                kp::status_text(outcome.status).c_str(),
                static_cast<unsigned long long>(outcome.stdout.size()),
                static_cast<unsigned long long>(outcome.stderr.size()));
    return 0;
}
