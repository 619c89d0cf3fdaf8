// The SMBIOS inventory against `dmidecode --from-dump`, like for like:
//  - process for process: a one-shot run of this program that writes smbios_inv.xml once (its
//    own driver mode, below) against one dmidecode run printing everything, over the same
//    table, CPU time (user + system) of each child, several runs, median and min-max;
//  - in process, on a large table (about 1,250 structures) where parsing dominates start-up:
//    the CPU time of one getsmbiosinventory call, beside dmidecode's run on that table less a
//    run of `true` (its start-up).
// Every table is a builder fixture under a temporary root reached through the fake platform:
// the machine's own SMBIOS is never read.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "GetSMBIOSInformation.h"
#include "fake_platform.h"
#include "files.h"
#include "smbios_builder.h"
#include "temp_dir.h"

extern char** environ;

namespace {

namespace sm = kp::test::smbios;

constexpr int kRuns = 21;
constexpr int kCalls = 201;
// Filler structures of the large table; with the sample's five it makes 1,250, and its bytes
// stay within the 16-bit table length of a 2.1 entry point.
constexpr int kFillerStructures = 1245;
constexpr std::string_view kOneShot = "--one-shot";

struct Figure {
    double median = 0;
    double min = 0;
    double max = 0;
};

Figure summary(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front(), values.back()};
}

double cpu_now_us() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double rusage_us(const rusage& ru) {
    auto us = [](const timeval& tv) {
        return static_cast<double>(tv.tv_sec) * 1e6 + static_cast<double>(tv.tv_usec);
    };
    return us(ru.ru_utime) + us(ru.ru_stime);
}

// CPU time of one run of `argv` with its output sent to `output`; nullopt when it could not
// start or did not exit with 0.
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

std::optional<Figure> runs_of(const std::vector<std::string>& argv) {
    std::vector<double> samples;
    for (int i = 0; i < kRuns; ++i) {
        auto us = child_us(argv, "/dev/null");
        if (!us) return std::nullopt;
        samples.push_back(*us);
    }
    return summary(samples);
}

Figure calls_on_current_fixture() {
    std::vector<double> samples;
    for (int i = 0; i < kCalls; ++i) {
        double start = cpu_now_us();
        getsmbiosinventory();
        samples.push_back(cpu_now_us() - start);
    }
    return summary(samples);
}

// The sample server's structures behind many OEM-specific ones, so every getter walks them all.
sm::Table large_table() {
    sm::Table t;
    for (int i = 0; i < kFillerStructures; ++i) {
        t.add(sm::Structure{0xC0, std::string(8, static_cast<char>(i & 0x7F)),
                            {"Slot " + std::to_string(i), "Part 0" + std::to_string(i % 97)},
                            std::nullopt});
    }
    t.add(sm::bios_information("Vesk Inc.", "2.19.1"))
        .add(sm::system_information("Vesk Inc.", "PowerNode R750", "7XK2Q93"))
        .add(sm::oem_strings({"Vesk System", "26[1]"}))
        .add(sm::vesk_revision(0x0A));
    return t;
}

std::string dmidecode_program() {
    for (const char* p : {"/usr/sbin/dmidecode", "/sbin/dmidecode", "/usr/bin/dmidecode"})
        if (kp::test::file_exists(p)) return p;
    return "dmidecode";
}

std::string own_program() {
    std::string path(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    path.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return path;
}

// One fixture: the sysfs files under its root and the dmidecode dump of the same table.
struct Fixture {
    kp::test::TempDir root;
    std::string dump = root / "smbios.dump";
    explicit Fixture(const sm::Table& table) {
        sm::write_sysfs(root.str(), table);
        kp::test::write_file(dump, sm::dmidecode_dump(table));
    }
};

// Driver mode: the inventory file written once, from the fixture under `root`, into `work`.
int one_shot(const std::string& root, const std::string& work) {
    kp::test::FakePlatform platform(root);
    kp::test::ScopedChdir in_work(work);
    getsmbiosinventory();
    return kp::test::file_exists(work + "/smbios_inv.xml") ? 0 : 1;
}

int fail(const std::string& what) {
    std::fprintf(stderr, "smbios_bench: %s\n", what.c_str());
    return 1;
}

void print(const char* what, const Figure& f) {
    std::printf("  %-50s %9.1f us  (min %.1f, max %.1f)\n", what, f.median, f.min, f.max);
}

// Both programs as whole processes over one table; nullopt after printing why it failed.
std::optional<double> process_for_process(const char* title, const Fixture& fixture) {
    kp::test::TempDir work;
    const std::vector<std::string> ours = {own_program(), std::string(kOneShot),
                                           fixture.root.str(), work.str()};
    const std::vector<std::string> dmidecode = {dmidecode_program(), "--from-dump", fixture.dump};
    const std::string decoded = work / "decoded.txt";
    if (!child_us(ours, "/dev/null") ||
        kp::test::read_file(work / "smbios_inv.xml").find("PowerNode R750") == std::string::npos) {
        fail("the one-shot run does not write the fixture's values");
        return std::nullopt;
    }
    if (!child_us(dmidecode, decoded) ||
        kp::test::read_file(decoded).find("PowerNode R750") == std::string::npos) {
        fail("dmidecode --from-dump does not decode the builder's dump");
        return std::nullopt;
    }
    auto ours_runs = runs_of(ours);
    auto dmidecode_runs = runs_of(dmidecode);
    if (!ours_runs || !dmidecode_runs) {
        fail("a run failed");
        return std::nullopt;
    }
    std::printf("%s, whole processes, CPU per run, median of %d:\n", title, kRuns);
    print("smbios_inv.xml written once (one-shot driver)", *ours_runs);
    print("dmidecode --from-dump, printing everything", *dmidecode_runs);
    std::printf("  %-50s %9.3f\n", "ratio of the medians", ours_runs->median / dmidecode_runs->median);
    return dmidecode_runs->median;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && argv[1] == kOneShot) return one_shot(argv[2], argv[3]);
    if (argc != 1) return fail("usage: smbios_bench");

    const sm::Table large = large_table();
    if (large.count() < 1250 || large.bytes().size() > 0xFFFF)
        return fail("the large table does not have the intended size");
    const Fixture sample_fixture(sm::sample_table());
    const Fixture large_fixture(large);
    if (!process_for_process("Sample table (5 structures)", sample_fixture)) return 1;
    auto large_dmidecode = process_for_process("Large table (1,250 structures)", large_fixture);
    if (!large_dmidecode) return 1;

    auto start_up = runs_of({"true"});
    if (!start_up) return fail("a run of true failed");
    kp::test::TempDir work;
    Figure call;
    {
        kp::test::FakePlatform platform(large_fixture.root.str());
        kp::test::ScopedChdir in_work(work.path());
        call = calls_on_current_fixture();
    }
    const double decode = *large_dmidecode - start_up->median;
    std::printf("Large table, parsing without start-up, CPU:\n");
    print("getsmbiosinventory, one call in process", call);
    std::printf("  %-50s %9.1f us  (its median less true's %.1f)\n",
                "dmidecode --from-dump beyond start-up", decode, start_up->median);
    if (decode > 0)
        std::printf("  %-50s %9.3f\n", "ratio in-process call / dmidecode beyond start-up",
                    call.median / decode);
    return 0;
}
