// The command runner against `/bin/sh -c '/usr/bin/timeout 60 ./cmd'` (its output on a pipe this
// bench drains), on a command that exits at once and one that prints 100 MB, each case in a
// fresh process of this program: wall time and peak RSS, medians, with ratios. Then the runner's
// own CPU time while it waits for an idle one-second child. Then, as root, the package "-q"
// (simulated-BMC build, in private namespaces as testsupport's namespace_run.h makes them)
// around a fake plug-in that prints 1 MiB, 100 MiB and 1 GiB in each of its commands: the
// package's peak RSS, which must not grow with what a command prints.
//   runner_bench <folder for the package runs>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fake_plugin.h"
#include "files.h"
#include "kp_cmd_execute.h"
#include "namespace_run.h"
#include "temp_dir.h"

// Passed to every posix_spawn below, so each child gets this process's environment as it stands.
extern char** environ;

namespace {

// The "big" script prints exactly this many zero bytes through `head -c`, so its byte count in the
// figures should equal 100,000,000.
constexpr uint64_t kBigBytes = 100'000'000;

// One run as the parent sees it: wall and CPU come from the line the case process prints, the RSS
// from wait4 in the parent.
struct Sample {
    double wall_ms = 0;
    double cpu_ms = 0;  // of the measuring process, around the run only
    double rss_mb = 0;  // peak of the case process and the processes it waited for
    unsigned long long bytes = 0;
};

// For example, tv_sec 2 and tv_nsec 500,000 give 2000.5 ms.
double now_ms(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Sorts a copy; with an even count it takes the upper middle, e.g. index 2 of four values. Every
// caller passes at least one value.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// ---- one case, in a process of its own ----------------------------------------------------

unsigned long long run_reference(const std::string& folder, const std::string& command) {
    // Close-on-exec on both ends keeps the read end out of the shell; the dup2 onto fd 1 gives the
    // child a descriptor without that flag, so only the write end survives the exec.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The shell starts in `folder`, so `./command` names the script or binary there.
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::string line = "/usr/bin/timeout 60 ./" + command;
    char sh[] = "/bin/sh", dash_c[] = "-c";
    char* argv[] = {sh, dash_c, line.data(), nullptr};
    pid_t pid = 0;
    int error = posix_spawn(&pid, sh, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end has to be closed first, otherwise read never sees end of
    // file and the loop below never ends.
    close(fds[1]);
    unsigned long long bytes = 0;
    std::vector<char> buffer(64 * 1024);
    // Counts bytes and discards them, so the reference holds at most 64 KiB of output at a time;
    // the loop stops at end of file and is skipped when the spawn failed.
    for (ssize_t n; error == 0 && (n = read(fds[0], buffer.data(), buffer.size())) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        bytes += static_cast<unsigned long long>(n);
    }
    close(fds[0]);
    int status = 0;
    // Reaping the shell makes its usage, and that of its children, part of what the parent's wait4
    // reports for this case process.
    if (error == 0) waitpid(pid, &status, 0);
    return bytes;
}

// The body of the `--case` mode: one run timed around itself, printed as "wall cpu bytes" for
// fresh_process to parse. Returning 1 when the runner did not finish makes the parent drop the
// sample.
int run_case(const std::string& tool, const std::string& folder, const std::string& command) {
    const double wall = now_ms(CLOCK_MONOTONIC);
    const double cpu = now_ms(CLOCK_PROCESS_CPUTIME_ID);
    unsigned long long bytes = 0;
    if (tool == "runner") {
        // The runner keeps the whole output in memory, so its size is the byte count; the 60 s
        // limit matches the reference's `timeout 60`.
        kp::CmdOutcome out = kp::run_command_with_timeout(command, folder, 60);
        if (out.code != kp::CMD_FINISHED) return 1;
        bytes = out.stdout.size();
    } else {
        bytes = run_reference(folder, command);
    }
    std::printf("%f %f %llu\n", now_ms(CLOCK_MONOTONIC) - wall,
                now_ms(CLOCK_PROCESS_CPUTIME_ID) - cpu, bytes);
    return 0;
}

// `--rss <file> <program> [arguments...]`: runs the program and writes its peak RSS in KiB (of
// it and the processes it waited for) and its wall time in ms to the file; exits as the program
// did.
int measure_rss(char** argv) {
    // argv[0] is the figures file and argv[1] the program, whose own argv starts at argv + 1;
    // posix_spawn does no PATH search, so the program needs a path.
    const double start = now_ms(CLOCK_MONOTONIC);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[1], nullptr, nullptr, argv + 1, environ) != 0) return 127;
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) != pid) return 127;
    // Written as "KiB ms", the two numbers package_peak_rss reads back with "%lf %lf".
    kp::test::write_file(argv[0], std::to_string(ru.ru_maxrss) + " " +
                                      std::to_string(now_ms(CLOCK_MONOTONIC) - start) + "\n");
    // Follows the shell's convention: death by signal 9 gives 137; 127 means the spawn or the wait
    // failed.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// ---- the driver -------------------------------------------------------------------------

std::string self_path() {
    // readlink does not terminate the text, so only its n bytes are taken; on failure the path is
    // empty and the spawn that uses it fails.
    std::vector<char> buf(PATH_MAX + 1);
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
}

std::optional<Sample> fresh_process(const std::string& tool, const std::string& folder,
                                    const std::string& command) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    // posix_spawn needs writable char pointers, so the arguments are copied into strings that
    // outlive the call.
    std::string self = self_path(), flag = "--case", t = tool, f = folder, c = command;
    char* argv[] = {self.data(), flag.data(), t.data(), f.data(), c.data(), nullptr};
    pid_t pid = 0;
    int error = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; error == 0 && (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    if (error != 0) return std::nullopt;
    int status = 0;
    rusage ru{};
    // Any nonzero status, including death by signal, drops the sample; ru_maxrss covers the case
    // process and the children it reaped.
    if (wait4(pid, &status, 0, &ru) != pid || status != 0) return std::nullopt;
    Sample s;
    if (std::sscanf(text.c_str(), "%lf %lf %llu", &s.wall_ms, &s.cpu_ms, &s.bytes) != 3)
        return std::nullopt;
    // ru_maxrss is in KiB on Linux: 20,480 becomes 20.0 MB.
    s.rss_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;
    return s;
}

struct Medians {
    double wall_ms, cpu_ms, rss_mb;
    unsigned long long bytes;
};

// Runs the tools alternately, `runs` times each; nullopt when any run failed.
std::optional<std::vector<Medians>> measure(const std::vector<std::string>& tools,
                                            const std::string& folder, const std::string& command,
                                            int runs) {
    // One list per tool; running the tools in turn within each round spreads changes in machine
    // load over both.
    std::vector<std::vector<Sample>> samples(tools.size());
    for (int r = 0; r < runs; ++r) {
        for (size_t t = 0; t < tools.size(); ++t) {
            auto s = fresh_process(tools[t], folder, command);
            if (!s) return std::nullopt;
            samples[t].push_back(*s);
        }
    }
    std::vector<Medians> out;
    for (const auto& list : samples) {
        std::vector<double> wall, cpu, rss;
        for (const Sample& s : list) {
            wall.push_back(s.wall_ms);
            cpu.push_back(s.cpu_ms);
            rss.push_back(s.rss_mb);
        }
        // The byte count comes from the first run rather than a median.
        out.push_back({median(wall), median(cpu), median(rss), list.front().bytes});
    }
    return out;
}

void write_script(const std::string& path, const std::string& body) {
    kp::test::write_file(path, body);
    chmod(path.c_str(), 0755);
}

int compare(const char* title, const std::string& folder, const std::string& command, int runs) {
    // The order of this list fixes the indexes below: 0 is the runner, 1 the reference.
    auto m = measure({"runner", "reference"}, folder, command, runs);
    if (!m) {
        std::printf("%s: a run failed\n", title);
        return 1;
    }
    const Medians& a = (*m)[0];
    const Medians& b = (*m)[1];
    std::printf("%s (median of %d fresh processes each, output %llu bytes)\n", title, runs,
                a.bytes);
    std::printf("  %-28s wall %9.2f ms   peak RSS %8.1f MB\n", "runner", a.wall_ms, a.rss_mb);
    std::printf("  %-28s wall %9.2f ms   peak RSS %8.1f MB\n", "sh -c 'timeout 60 ./cmd'",
                b.wall_ms, b.rss_mb);
    std::printf("  ratio runner/reference       wall %9.2f      peak RSS %8.2f\n",
                a.wall_ms / b.wall_ms, a.rss_mb / b.rss_mb);
    // E.g. 200 MB of peak RSS for 100,000,000 bytes gives 200 × 1,048,576 / 1e8 ≈ 2.10. Skipped
    // when nothing was printed, which avoids dividing by zero.
    if (a.bytes > 0)
        std::printf("  runner peak RSS / output     %.2f (target: at most 2)\n",
                    a.rss_mb * 1024 * 1024 / static_cast<double>(a.bytes));
    return 0;
}

// ---- the package around a talkative plug-in ----------------------------------------------

constexpr const char* kPackageName = "Bench_Firmware_A00.BIN";
constexpr double kPackageRssTargetMiB = 32;

struct Flood {
    const char* label;
    unsigned long long bytes;
    int runs;
};
// Three sizes of three runs each: nine package runs in one namespace script.
constexpr Flood kFloods[] = {
    {"1 MiB", 1ull << 20, 3}, {"100 MiB", 100ull << 20, 3}, {"1 GiB", 1ull << 30, 3}};

// E.g. "1048576.0"; it keeps each run's rss., out. and status. files apart.
std::string flood_tag(const Flood& flood, int run) {
    return std::to_string(flood.bytes) + "." + std::to_string(run);
}

// Shell text for the namespace script: each run under `--rss`, its status beside its figure.
std::string flood_runs() {
    std::string body;
    for (const Flood& flood : kFloods) {
        for (int i = 0; i < flood.runs; ++i) {
            const std::string tag = flood_tag(flood, i);
            // Each run is a subshell in /mnt with stdin from /dev/null, wrapped by this program's
            // `--rss` mode. `echo $?` records that mode's exit, which is the package's. Clearing
            // the support logs starts each run without the previous run's files.
            body += "( cd /mnt && in_pkg_env FAKEPLUG_FLOOD_BYTES=" + std::to_string(flood.bytes) +
                    " \"" + self_path() + "\" --rss \"$C/rss." + tag + "\" \"/mnt/$PKG\" -q ) "
                    "< /dev/null > \"$C/out." + tag + "\" 2>&1\necho $? > \"$C/status." + tag +
                    "\"\nrm -f /var/log/vesk/updatepackage/support/*\n";
        }
    }
    return body;
}

int package_peak_rss(const std::string& root) {
    if (::geteuid() != 0) {
        std::printf("package peak RSS: skipped (run as root: the package runs in namespaces)\n");
        return 0;
    }
    kp::test::PackageRun settings;
    settings.env["FAKEPLUG_SCENARIO"] = "flood";
    kp::test::IsolatedCase c(root, "bench_flood");
    c.write_package(kp::test::fake_plugin_package(), KP_BENCH_SIMBMC, kPackageName);
    c.set_ipmi_modules_loaded(true);
    c.set_bmc_scenario("# an unbranded BMC");
    // One hour covers all nine runs together.
    if (c.run_script(flood_runs(), settings, 3600) != 0) {
        std::printf("package peak RSS: the namespace script failed\n");
        return 1;
    }
    std::printf("package -q around a plug-in printing N bytes in each command (peak RSS of the "
                "package and its commands, median)\n");
    int failed = 0;
    for (const Flood& flood : kFloods) {
        std::vector<double> rss, wall;
        for (int i = 0; i < flood.runs; ++i) {
            const std::string tag = flood_tag(flood, i);
            const std::string status = kp::test::read_file(c.path("status." + tag));
            double kib = 0, ms = 0;
            // A run counts only with status "0\n" and a readable figures file; the status text
            // keeps its own newline, so the message below adds none.
            if (status != "0\n" || std::sscanf(kp::test::read_file(c.path("rss." + tag)).c_str(),
                                               "%lf %lf", &kib, &ms) != 2) {
                std::printf("  %-8s run %d ended with %s", flood.label, i, status.c_str());
                failed = 1;
                continue;
            }
            rss.push_back(kib / 1024.0);
            wall.push_back(ms);
        }
        // A size whose runs all failed prints no line, but `failed` is already set.
        if (rss.empty()) continue;
        std::printf("  %-8s peak RSS %8.1f MiB   wall %9.1f ms   (%d runs)\n", flood.label,
                    median(rss), median(wall), static_cast<int>(rss.size()));
    }
    std::printf("  (target: at most %.0f MiB whatever a command prints)\n", kPackageRssTargetMiB);
    return failed;
}

}  // namespace

int main(int argc, char** argv) {
    // The modes this program re-enters itself with: `--case` from fresh_process and `--rss` from
    // the namespace script.
    if (argc == 5 && std::string(argv[1]) == "--case") return run_case(argv[2], argv[3], argv[4]);
    if (argc >= 4 && std::string(argv[1]) == "--rss") return measure_rss(argv + 2);
    if (argc != 2) {
        std::fprintf(stderr, "usage: runner_bench <folder for the package runs>\n");
        return 2;
    }

    kp::test::TempDir dir;
    std::string folder = dir.str();
    if (!kp::test::file_exists("/bin/true")) return 1;
    // A copy of /bin/true in the folder gives both tools the same minimal program to start.
    kp::test::write_file(dir / "quick", kp::test::read_file("/bin/true"));
    chmod((dir / "quick").c_str(), 0755);
    write_script(dir / "big", "#!/bin/sh\nexec head -c " + std::to_string(kBigBytes) + " /dev/zero\n");
    write_script(dir / "idle", "#!/bin/sh\nexec sleep 1\n");

    int failed = 0;
    // With 31 runs the median is the 16th value of the sorted list.
    failed |= compare("command exiting at once", folder, "quick", 31);
    std::printf("  (target: runner overhead under 5 ms per command)\n");
    failed |= compare("command printing 100 MB", folder, "big", 5);

    // Only the runner is measured here: the figure is its CPU time while the child sleeps.
    auto idle = measure({"runner"}, folder, "idle", 3);
    if (!idle) return 1;
    std::printf("idle 1 s child: runner CPU time %.3f ms over %.0f ms wall (target: near zero)\n",
                (*idle)[0].cpu_ms, (*idle)[0].wall_ms);
    // Any failing part makes the exit status 1.
    failed |= package_peak_rss(argv[1]);
    return failed;
}
