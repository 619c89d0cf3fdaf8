// What the benchmarks share for the children they measure: a child run to its end with its wall
// time and peak memory, and for the Redfish children a fixed bearer token and the library set
// up against the simulated service.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace kp::bench {

struct ChildRun {
    double seconds = 0;
    long max_rss_kib = 0;  // of the child and what it waited for; a child's peak counts its
                           // parent's size when it starts, so the parent must stay small
    bool ok = false;       // exit status 0
};

// Runs the program (looked up on PATH) in `cwd`, its standard output to /dev/null when `quiet`.
inline ChildRun run_child(const std::vector<std::string>& argv, const std::string& cwd,
                          bool quiet = false) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    if (quiet) posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    ChildRun run;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return run;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.max_rss_kib = usage.ru_maxrss;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

// The simulated Redfish service (the sim_redfish tool at `tool`) with the profile of a 17G BMC
// and these more arguments, its port and CA read from its first lines; stopped when this goes.
class SimService {
public:
    SimService(const char* tool, const std::vector<std::string>& more) {
        std::vector<std::string> argv = {tool, "--profile", "trovik17"};
        argv.insert(argv.end(), more.begin(), more.end());
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const int spawned = posix_spawn(&pid_, tool, &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        FILE* lines = fdopen(out[0], "r");
        if (spawned != 0 || lines == nullptr) {
            pid_ = 0;
            if (lines != nullptr) std::fclose(lines);
            return;
        }
        char ca[4096] = {};
        if (std::fscanf(lines, "port %d\nca %4095s", &port_, ca) == 2) ca_ = ca;
        std::fclose(lines);
    }
    ~SimService() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    SimService(const SimService&) = delete;
    SimService& operator=(const SimService&) = delete;

    bool started() const { return pid_ > 0 && !ca_.empty(); }
    std::string port() const { return std::to_string(port_); }
    const std::string& ca() const { return ca_; }

private:
    pid_t pid_ = 0;
    int port_ = 0;
    std::string ca_;
};

}  // namespace kp::bench
