#include "command_start.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "child_plan.h"
#include "job_control.h"

namespace kp {
namespace {

[[noreturn]] void report_and_exit(int report_fd) {
    int error = errno;
    ssize_t ignored = ::write(report_fd, &error, sizeof error);
    (void)ignored;
    ::_exit(127);
}

void mark_descriptors_close_on_exec() {
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    struct rlimit limit {};
    rlim_t top = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < top) top = limit.rlim_cur;
    for (int fd = 3; static_cast<rlim_t>(fd) < top; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace

void exec_command(const ChildPlan& plan, int out_fd, int err_fd, int report_fd, pid_t parent) {
    ::setpgid(0, 0);
    // A parent killed with SIGKILL cannot end its command; the kernel does, so that no flasher
    // goes on unsupervised once the lock is gone.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) report_and_exit(report_fd);
    if (::getppid() != parent) report_and_exit(report_fd);
    // This process began as a copy of the package: a signal that ended the package before the
    // copy was made, on whichever thread it was handled, is seen here, and nothing is started.
    if (interrupting_signal() != 0) {
        errno = EINTR;
        report_and_exit(report_fd);
    }
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        ::sigaction(sig, &action, nullptr);
    }
    // Out of the way of 0, 1 and 2, whatever this process had open there.
    const int moved = ::fcntl(report_fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) report_and_exit(report_fd);
    report_fd = moved;
    out_fd = ::fcntl(out_fd, F_DUPFD_CLOEXEC, 3);
    err_fd = ::fcntl(err_fd, F_DUPFD_CLOEXEC, 3);
    if (out_fd < 0 || err_fd < 0) report_and_exit(report_fd);
    if (::chdir(plan.folder.c_str()) != 0) report_and_exit(report_fd);
    if (::dup2(out_fd, STDOUT_FILENO) < 0 || ::dup2(err_fd, STDERR_FILENO) < 0)
        report_and_exit(report_fd);
    mark_descriptors_close_on_exec();
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.argv[0], plan.argv.data(), plan.envp.data());
    report_and_exit(report_fd);
}

}  // namespace kp
