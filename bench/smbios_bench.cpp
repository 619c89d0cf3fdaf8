// CPU time of one getsmbiosinventory call on the sysfs fixture (no marker, so no debug log),
// against one run of `dmidecode --from-dump` on the builder's dump of the same table, measured
// in the same run, with a run of `true` as the baseline for process start-up.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "GetSMBIOSInformation.h"
#include "fake_platform.h"
#include "files.h"
#include "smbios_builder.h"
#include "temp_dir.h"

extern char** environ;

namespace {

namespace sm = kp::test::smbios;

constexpr int kCalls = 2001;
constexpr int kRuns = 21;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double cpu_now_us() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double call_us() {
    std::vector<double> samples;
    for (int i = 0; i < kCalls; ++i) {
        double start = cpu_now_us();
        getsmbiosinventory();
        samples.push_back(cpu_now_us() - start);
    }
    return median(samples);
}

double rusage_us(const rusage& ru) {
    auto us = [](const timeval& tv) {
        return static_cast<double>(tv.tv_sec) * 1e6 + static_cast<double>(tv.tv_usec);
    };
    return us(ru.ru_utime) + us(ru.ru_stime);
}

// CPU time (user + system) of one run of `argv` with its output sent to `output`; nullopt when
// it could not start or did not exit with 0.
std::optional<double> child_us(std::vector<std::string> argv, const std::string& output) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return std::nullopt;
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return rusage_us(ru);
}

std::optional<double> median_child_us(const std::vector<std::string>& argv) {
    std::vector<double> samples;
    for (int i = 0; i < kRuns; ++i) {
        auto us = child_us(argv, "/dev/null");
        if (!us) return std::nullopt;
        samples.push_back(*us);
    }
    return median(samples);
}

std::string dmidecode_program() {
    for (const char* p : {"/usr/sbin/dmidecode", "/sbin/dmidecode", "/usr/bin/dmidecode"})
        if (kp::test::file_exists(p)) return p;
    return "dmidecode";
}

int fail(const char* what) {
    std::fprintf(stderr, "smbios_bench: %s\n", what);
    return 1;
}

}  // namespace

int main() {
    kp::test::TempDir root;
    kp::test::TempDir work;
    kp::test::FakePlatform platform(root.str());
    const sm::Table table = sm::sample_table();
    sm::write_sysfs(root.str(), table);
    const std::string dump = root / "smbios.dump";
    kp::test::write_file(dump, sm::dmidecode_dump(table));
    kp::test::ScopedChdir in_work(work.path());

    getsmbiosinventory();
    if (kp::test::read_file(work / "smbios_inv.xml").find("PowerNode R750") == std::string::npos)
        return fail("the inventory file does not hold the fixture's values");
    const std::vector<std::string> dmidecode = {dmidecode_program(), "--from-dump", dump};
    const std::string decoded = root / "decoded.txt";
    if (!child_us(dmidecode, decoded) ||
        kp::test::read_file(decoded).find("PowerNode R750") == std::string::npos)
        return fail("dmidecode --from-dump does not decode the builder's dump");

    const double call = call_us();
    const auto decode = median_child_us(dmidecode);
    const auto start_up = median_child_us({"true"});
    if (!decode || !start_up) return fail("a reference run failed");
    std::printf(
        "getsmbiosinventory, sysfs fixture, no marker: %8.1f us CPU per call (median of %d)\n",
        call, kCalls);
    std::printf(
        "dmidecode --from-dump, same table:           %8.1f us CPU per run (median of %d)\n",
        *decode, kRuns);
    std::printf(
        "true, start-up baseline:                     %8.1f us CPU per run (median of %d)\n",
        *start_up, kRuns);
    std::printf("ratio call / dmidecode run:                  %8.3f\n", call / *decode);
    if (*decode > *start_up)
        std::printf("ratio call / dmidecode beyond start-up:      %8.3f\n",
                    call / (*decode - *start_up));
    return 0;
}
