// The update package's process entry. Built twice: the product, with the machine's own
// bindings and the management-controller side; and a test build whose IPMI device is a
// simulated BMC set up from the file that KP_SIM_BMC_SCENARIO names. Only the test build reads
// that variable; the product reads no variable, file or option that changes its bindings.
#include <fcntl.h>
#include <libxml/parser.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "main_flow.h"
#include "real_platform.h"

#if KP_SIMULATED_BMC
#include "sim_bmc_build.h"
#endif

namespace {

// A closed 0, 1 or 2 would be taken by the next file opened, which would then receive the
// program's output or be read as its input.
void reopen_closed_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) ::close(opened);
    }
}

}  // namespace

int main(int argc, char** argv) {
    kp::install_real_platform();
#if KP_SIMULATED_BMC
    if (!kp::test::install_simulated_bmc()) return 1;
#endif
    reopen_closed_standard_descriptors();
    std::signal(SIGPIPE, SIG_IGN);
    // Line by line: plug-ins write to the same standard output.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    // A prompt waits on the descriptor and the stop together: no typed line may wait unseen in
    // a buffer, nor be read ahead from the plug-ins that share the input.
    std::setvbuf(stdin, nullptr, _IONBF, 0);
    xmlInitParser();
    const int status = kp::package_main(argc, argv);
#if KP_SIMULATED_BMC
    kp::test::finish_simulated_bmc();
#endif
    return status;
}
