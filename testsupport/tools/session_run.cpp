// session_run [--pty [--tostop]] [--limit SECONDS] -- PROGRAM [ARGUMENTS...]
//
// Runs PROGRAM as the leader of a new session and process group, every signal at its default
// disposition and none blocked, whatever the caller (a shell's `&` ignores SIGINT) left. With
// --pty its standard input, output and error are a new pseudo-terminal, which becomes its
// controlling terminal (with TOSTOP set on --tostop); what this tool reads on its own standard
// input is typed on that terminal (so "\003" is Ctrl-C and "\032" Ctrl-Z), and what PROGRAM
// writes there is copied to this tool's standard output. Without --pty PROGRAM keeps this tool's
// standard descriptors. Ends with PROGRAM's exit status (128 + the signal when a signal ended
// it); after --limit seconds (default 120) PROGRAM's session group is killed and the status is
// 124. For tests: the end-to-end roads of the keys and signals an administrator sends a package.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

struct Options {
    bool pty = false;
    bool tostop = false;
    int limit_seconds = 120;
    char** program = nullptr;
};

bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--pty") {
            options.pty = true;
        } else if (a == "--tostop") {
            options.tostop = true;
        } else if (a == "--limit" && i + 1 < argc) {
            options.limit_seconds = std::atoi(argv[++i]);
        } else if (a == "--" && i + 1 < argc) {
            options.program = argv + i + 1;
            return true;
        } else {
            return false;
        }
    }
    return false;
}

void default_signals() {
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        ::signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void become_program(const Options& options, const char* terminal) {
    if (::setsid() < 0) ::_exit(126);
    if (terminal != nullptr) {
        const int tty = ::open(terminal, O_RDWR);  // the session's controlling terminal now
        if (tty < 0) ::_exit(126);
        if (options.tostop) {
            termios modes{};
            if (::tcgetattr(tty, &modes) == 0) {
                modes.c_lflag |= TOSTOP;
                ::tcsetattr(tty, TCSANOW, &modes);
            }
        }
        for (int fd = 0; fd < 3; ++fd) ::dup2(tty, fd);
        if (tty > 2) ::close(tty);
    }
    default_signals();
    ::execvp(options.program[0], options.program);
    std::perror(options.program[0]);
    ::_exit(127);
}

// Copies what is readable from `from` to `to`; false at end of input or on an error.
bool copy_some(int from, int to) {
    char buffer[4096];
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false;
    for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(to, buffer + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += w;
    }
    return true;
}

int exit_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 125;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: session_run [--pty [--tostop]] [--limit SECONDS] -- PROGRAM...\n");
        return 2;
    }
    int master = -1;
    const char* terminal = nullptr;
    if (options.pty) {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return 126;
        terminal = ::ptsname(master);
    }
    const pid_t child = ::fork();
    if (child < 0) return 126;
    if (child == 0) become_program(options, terminal);

    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(options.limit_seconds);
    bool typing = options.pty;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(-child, SIGKILL);
            ::waitpid(child, &status, 0);
            return 124;
        }
        pollfd fds[2];
        nfds_t n = 0;
        if (master >= 0) fds[n++] = {master, POLLIN, 0};
        if (typing) fds[n++] = {STDIN_FILENO, POLLIN, 0};
        if (::poll(fds, n, 50) <= 0) continue;
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == master) {
                if (!copy_some(master, STDOUT_FILENO)) {
                    ::close(master);  // the terminal is gone: only the end is waited for
                    master = -1;
                }
            } else if (!copy_some(STDIN_FILENO, master)) {
                typing = false;
            }
        }
    }
    if (master >= 0) {
        ::fcntl(master, F_SETFL, O_NONBLOCK);
        while (copy_some(master, STDOUT_FILENO)) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) break;
        }
    }
    return exit_status(status);
}
