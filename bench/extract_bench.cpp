// Wall time and peak memory of extracting a package's appended archive, ours (kp_extract, with
// ISA-L and with the zlib fallback) against bsdtar, and unzip for deflate, on the same package
// files in the same run: a compressible payload, and a mixed one whose image holds incompressible
// blocks too; and the peak memory on a package whose zstd entries each need a large window.
//
//   extract_bench build <folder>                 builds the sample packages into <folder>
//   extract_bench measure <folder> <kp_extract>  times every tool on them
//
// Building is a step of its own: a child's peak memory as wait4 reports it starts from its
// parent's, so the measuring process must never have held the payload.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "package_builder.h"
#include "zip_writer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace tz = kp::test::zip;

// An odd count gives `figures` a true middle run: of 7 sorted runs, the median is index 3.
constexpr int kRuns = 7;
constexpr size_t kMiB = 1u << 20;
// Image sizes are kept off multiples of 128 KiB: bsdtar 3.6.2 reports such a zstd entry as
// truncated, and the reference must be able to read what it is compared on.
constexpr size_t kImage200 = 128 * kMiB + 4321;
// 40 MiB + 4321 bytes is kept off a multiple of 128 KiB for the same reason as kImage200.
constexpr size_t kImage64 = 40 * kMiB + 4321;
// 200,000,000 bytes is 1525.88 times 128 KiB, so it is not a multiple either; it splits into 48828
// full 4 KiB blocks plus a last block of 512 bytes.
constexpr size_t kMixedImage = 200000000;
// The unit in which `mixed_image` picks random, repeated or constant content.
constexpr size_t kMixedBlock = 4096;
// Several zstd entries whose frames ask for a large window each (as `zstd --long` makes them):
// decoding one takes about that window in memory.
constexpr int kWindowEntries = 4;
// Window log 25 asks for 2^25 bytes. The report prints this as 1 << (25 - 20) = 32 MiB.
constexpr int kLargeWindowLog = 25;
// Four entries of 40 MiB + 4321 bytes each, about 160 MiB of raw data in all. Each is larger than
// the 32 MiB window its frame asks for.
constexpr size_t kWindowEntrySize = 40 * kMiB + 4321;

// A firmware-like image and a few thousand small text files, from a fixed seed.
class Payload {
public:
    // Only the linear generator takes the seed. `noise_` always starts from 4242, so the random
    // blocks do not depend on `seed`.
    explicit Payload(uint32_t seed) : x_(seed) {}

    // Fills in 64 KiB blocks, with the last block cut to what is left. For 128 MiB + 4321 that is
    // 2048 full blocks, then one of 4321 bytes. Each block draws from next() % 10: 0 to 2 give
    // zeros (30%), 3 to 6 give word text (40%), 7 to 9 give letters (30%).
    std::string image(size_t size) {
        std::string out;
        out.reserve(size);
        while (out.size() < size) {
            const size_t block = std::min<size_t>(64 * 1024, size - out.size());
            switch (next() % 10) {
                case 0: case 1: case 2:
                    out.append(block, '\0');
                    break;
                case 3: case 4: case 5: case 6:
                    out += text(block);
                    break;
                default:
                    // Each byte is one of 24 characters, '@' through 'W'. That is under 5 bits of
                    // choice per byte, so these blocks still compress somewhat.
                    for (size_t i = 0; i < block; ++i) out += static_cast<char>(0x40 + next() % 24);
            }
        }
        return out;
    }

    // Random, repeated and constant 4 KiB blocks: deflate leaves it at nearly half its size.
    std::string mixed_image(size_t size) {
        // Draws 0 to 8 of 20 (45%) give 8-byte words from `noise_`, which no window can shrink.
        // Draws 9 to 14 (30%) tile one phrase, and 15 to 19 (25%) repeat a single byte. The min()
        // cuts the final draw when fewer than 8 bytes remain.
        std::string out;
        out.reserve(size);
        // The 64-byte phrase is made once per call, so every repeated block in the image tiles the
        // same bytes.
        const std::string phrase = text(64);
        while (out.size() < size) {
            const size_t block = std::min(kMixedBlock, size - out.size());
            const uint32_t kind = next() % 20;
            if (kind < 9) {
                for (size_t i = 0; i < block; i += 8) {
                    const uint64_t bits = noise_();
                    out.append(reinterpret_cast<const char*>(&bits), std::min<size_t>(8, block - i));
                }
            } else if (kind < 15) {
                for (size_t i = 0; i < block; ++i) out += phrase[i % phrase.size()];
            } else {
                // The fill byte is the low 8 bits of one next() value.
                out.append(block, static_cast<char>(next()));
            }
        }
        return out;
    }

    // Appends words and, one time in five, a number below 100000. It then cuts to exactly `size`,
    // so the last word may be broken. Any change to how many next() calls happen here shifts every
    // byte built after it.
    std::string text(size_t size) {
        static const char* const kWords[] = {
            "device", "firmware", "update", "version", "slot", "controller", "0x1F", "status",
            "=", "enabled", "disabled", "port", "lane", "speed", "retry", "timeout", "\n"};
        std::string out;
        while (out.size() < size) {
            out += kWords[next() % std::size(kWords)];
            out += next() % 5 == 0 ? std::to_string(next() % 100000) + " " : " ";
        }
        out.resize(size);
        return out;
    }

    // A linear congruential step modulo 2^32, done through unsigned wrap-around. Only the top 24
    // bits are returned, because the low bits of such a generator repeat with short periods.
    uint32_t next() {
        x_ = x_ * 1664525u + 1013904223u;
        return x_ >> 8;
    }

private:
    uint32_t x_;
    std::mt19937_64 noise_{4242};  // incompressible bytes: no period any window could find
};

enum class Image { Compressible, Mixed };

// Every package starts from seed 42. So the deflate and zstd packages of one kind and size hold
// identical files, and their times compare like for like. The 1 MiB stub is generated first, so it
// consumes generator state before the image does.
void build_package(const std::string& path, tz::Method method, Image kind, size_t image_size,
                   int small_files) {
    Payload payload(42);
    kp::test::PackageBuilder package;
    package.stub(payload.image(kMiB)).method(method).layout({.offsets = tz::Offsets::FromFile});
    package.l64_file("tool", "#!/bin/sh\nexit 0\n");
    package.payload_file("image/firmware.img", kind == Image::Mixed ? payload.mixed_image(image_size)
                                                                    : payload.image(image_size));
    // Small files: up to 44 KiB beside the compressible image, up to 9 KiB beside the mixed one.
    const uint32_t spread = kind == Image::Mixed ? 5 * 1024 : 40 * 1024;
    // Files are grouped 100 to a folder by i / 100: 3000 files land in c0 to c29. Sizes run from
    // 4096 to 4096 + 40959 bytes, or to 4096 + 5119 beside the mixed image.
    for (int i = 0; i < small_files; ++i) {
        const std::string folder = "components/c" + std::to_string(i / 100) + "/";
        package.payload_file(folder + "file" + std::to_string(i) + ".txt",
                             payload.text(4096 + payload.next() % spread));
    }
    package.write(path);
    // Reports the size of the written package file, which includes its compressed entries.
    std::printf("built %s (%.1f MiB)\n", path.c_str(),
                static_cast<double>(fs::file_size(path)) / static_cast<double>(kMiB));
}

// A separate seed gives content distinct from the other packages.
void build_window_package(const std::string& path) {
    Payload payload(7);
    kp::test::PackageBuilder package;
    package.stub(payload.image(kMiB)).method(tz::Method::Zstd);
    package.layout({.offsets = tz::Offsets::FromFile});
    package.l64_file("tool", "#!/bin/sh\nexit 0\n");
    for (int i = 0; i < kWindowEntries; ++i) {
        std::string image = payload.image(kWindowEntrySize);
        // The frame is made here with the large window, so the entry carries both its raw and
        // compressed bytes. It must be made before `image` is moved into the entry.
        std::string frame = tz::zstd_frame(image, kLargeWindowLog);
        package.entry({.name = "payload/image/part" + std::to_string(i) + ".img",
                       .data = std::move(image),
                       .method = tz::Method::Zstd,
                       .compressed = std::move(frame)});
    }
    package.write(path);
    std::printf("built %s (%.1f MiB)\n", path.c_str(),
                static_cast<double>(fs::file_size(path)) / static_cast<double>(kMiB));
}

// Builds all seven packages; `measure` reads them by these exact names. Returns 0, since failures
// here are not turned into a status.
int build(const std::string& dir) {
    fs::create_directories(dir);
    build_package(dir + "/deflate_200.BIN", tz::Method::Deflate, Image::Compressible, kImage200, 3000);
    build_package(dir + "/zstd_200.BIN", tz::Method::Zstd, Image::Compressible, kImage200, 3000);
    build_package(dir + "/deflate_mixed.BIN", tz::Method::Deflate, Image::Mixed, kMixedImage, 2000);
    build_package(dir + "/zstd_mixed.BIN", tz::Method::Zstd, Image::Mixed, kMixedImage, 2000);
    build_package(dir + "/deflate_64.BIN", tz::Method::Deflate, Image::Compressible, kImage64, 1000);
    build_package(dir + "/zstd_64.BIN", tz::Method::Zstd, Image::Compressible, kImage64, 1000);
    build_window_package(dir + "/zstd_windows.BIN");
    return 0;
}

struct Run {
    double seconds = 0;
    double rss_mib = 0;
};

// The monotonic clock, so that a change to the wall clock during a run cannot distort a time.
double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One run of argv with its output discarded; nullopt when it failed to start or did not exit 0.
std::optional<Run> run(std::vector<std::string> argv) {
    // `argv` is taken by value, so `data()` yields the writable `char*` that posix_spawnp takes.
    // The pointers stay valid until this function returns.
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both standard output and standard error go to /dev/null, so printing costs little and does
    // not mix with the report.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // Timing starts before the spawn, so process start-up is counted for every tool alike.
    const double start = now();
    int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return std::nullopt;
    int status = 0;
    rusage ru{};
    // wait4 both reaps the child and fills `ru` with its resource use. On Linux, `ru_maxrss` is in
    // KiB.
    if (wait4(pid, &status, 0, &ru) != pid) return std::nullopt;
    const double seconds = now() - start;
    // A run that did not exit 0 gives no figures, even though it was timed.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    // KiB divided by 1024 gives MiB; for example, 16384 KiB becomes 16.0.
    return Run{seconds, static_cast<double>(ru.ru_maxrss) / 1024.0};
}

// `argv` is a plain function pointer; the lambdas below convert to it because they capture
// nothing.
struct Tool {
    const char* name;
    std::vector<std::string> (*argv)(const std::string& kp, const std::string& package,
                                     const std::string& out);
};

// Only our tools use `kp`, the path of kp_extract. The references find their program on PATH.
const Tool kOurs{"ours", [](const std::string& kp, const std::string& p, const std::string& o) {
                     return std::vector<std::string>{kp, "--isal", p, o};
                 }};
const Tool kOursZlib{"ours-zlib",
                     [](const std::string& kp, const std::string& p, const std::string& o) {
                         return std::vector<std::string>{kp, "--zlib", p, o};
                     }};
const Tool kBsdtar{"bsdtar", [](const std::string&, const std::string& p, const std::string& o) {
                       return std::vector<std::string>{"bsdtar", "-xf", p, "-C", o};
                   }};
const Tool kUnzip{"unzip", [](const std::string&, const std::string& p, const std::string& o) {
                      return std::vector<std::string>{"unzip", "-q", "-o", p, "-d", o};
                  }};

struct Figures {
    double median = 0, min = 0, max = 0, rss = 0;
};

// Takes a copy and sorts it by seconds. The median is the middle element, and min and max are the
// two ends. `rss` is the largest peak of any run, not the peak of the median run. `runs` must not
// be empty.
Figures figures(std::vector<Run> runs) {
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
    Figures f{runs[runs.size() / 2].seconds, runs.front().seconds, runs.back().seconds, 0};
    for (const Run& r : runs) f.rss = std::max(f.rss, r.rss_mib);
    return f;
}

// A missing or unreadable file makes the result false.
bool same_file(const fs::path& a, const fs::path& b) {
    FILE* fa = std::fopen(a.c_str(), "rb");
    FILE* fb = std::fopen(b.c_str(), "rb");
    bool same = fa != nullptr && fb != nullptr;
    char ba[65536], bb[65536];
    while (same) {
        size_t na = std::fread(ba, 1, sizeof ba, fa);
        size_t nb = std::fread(bb, 1, sizeof bb, fb);
        // Files of different lengths differ in some read count, or one reaches end of file first.
        // Either way the comparison fails.
        same = na == nb && std::memcmp(ba, bb, na) == 0;
        // Both reads returned 0 with equal data before, so the files ended together and are equal.
        if (na == 0) break;
    }
    if (fa) std::fclose(fa);
    if (fb) std::fclose(fb);
    return same;
}

// Same names, kinds and bytes below both folders.
bool same_tree(const fs::path& a, const fs::path& b) {
    // Each entry under `a` must have a counterpart under `b`: a directory for a directory, equal
    // bytes otherwise. Counting `b` afterwards catches extra entries there. For example, 3 entries
    // under `a` and 4 under `b` give false.
    size_t files = 0;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(a)) {
        const fs::path other = b / fs::relative(e.path(), a);
        if (e.is_directory() ? !fs::is_directory(other) : !same_file(e.path(), other)) return false;
        ++files;
    }
    size_t others = 0;
    for (auto it = fs::recursive_directory_iterator(b); it != fs::recursive_directory_iterator(); ++it)
        ++others;
    return files == others;
}

// Each run starts with an empty folder, and the folder is removed afterwards. The removals fall
// outside the time `run` takes, and the disk does not fill across runs.
std::optional<Run> timed(const Tool& tool, const std::string& kp, const std::string& package,
                         const fs::path& out) {
    fs::remove_all(out);
    fs::create_directories(out);
    std::optional<Run> r = run(tool.argv(kp, package, out));
    fs::remove_all(out);
    return r;
}

// Only variants with `with_unzip` have a fourth figure. `measure` reads index kUnzipRef only for
// the first and third variants, which set it.
struct Variant {
    const char* file;
    bool with_unzip;
};

// Every tool on one package, alternated run by run: the figures of each, in kTools order.
std::optional<std::vector<Figures>> measure_package(const std::string& dir, const Variant& v,
                                                    const std::string& kp) {
    const fs::path work = fs::path(dir) / "out";
    const std::string package = dir + "/" + v.file;
    // This order fixes the figure indices that `measure` names kOursIsal, kOursZlibOnly, kRef and
    // kUnzipRef.
    std::vector<const Tool*> tools = {&kOurs, &kOursZlib, &kBsdtar};
    if (v.with_unzip) tools.push_back(&kUnzip);
    // Warm cache, and one check that ours extracts what bsdtar extracts, on either library.
    for (const Tool* ours : {&kOurs, &kOursZlib}) {
        fs::remove_all(work);
        fs::create_directories(work / "ours");
        fs::create_directories(work / "ref");
        if (!run(ours->argv(kp, package, (work / "ours").string())) ||
            !run(kBsdtar.argv(kp, package, (work / "ref").string()))) {
            std::fprintf(stderr, "extract_bench: a tool failed on %s\n", v.file);
            return std::nullopt;
        }
        if (!same_tree(work / "ours", work / "ref")) {
            std::fprintf(stderr, "extract_bench: %s and bsdtar differ on %s\n", ours->name, v.file);
            return std::nullopt;
        }
    }
    fs::remove_all(work);
    std::vector<std::vector<Run>> runs(tools.size());
    // Each round runs every tool once, so a slow spell of the machine falls on all tools rather
    // than on one.
    for (int r = 0; r < kRuns; ++r) {
        for (size_t t = 0; t < tools.size(); ++t) {
            std::optional<Run> one = timed(*tools[t], kp, package, work / "x");
            // One failed run drops the whole package, and with it the whole measurement.
            if (!one) {
                std::fprintf(stderr, "extract_bench: %s failed on %s\n", tools[t]->name, v.file);
                return std::nullopt;
            }
            runs[t].push_back(*one);
        }
    }
    std::vector<Figures> f;
    for (size_t t = 0; t < tools.size(); ++t) {
        f.push_back(figures(runs[t]));
        std::printf("%-18s %-9s %7.3f s median (%.3f-%.3f), peak RSS %6.1f MiB\n", v.file,
                    tools[t]->name, f[t].median, f[t].min, f[t].max, f[t].rss);
    }
    return f;
}

int measure(const std::string& dir, const std::string& kp) {
    // Must match the order of `tools` in `measure_package`.
    enum { kOursIsal, kOursZlibOnly, kRef, kUnzipRef };
    // The order matters: the lines below read r[0] to r[3] by position, `names` covers the first
    // six, and the window package must come last.
    const Variant variants[] = {{"deflate_200.BIN", true},  {"zstd_200.BIN", false},
                                {"deflate_mixed.BIN", true}, {"zstd_mixed.BIN", false},
                                {"deflate_64.BIN", false},  {"zstd_64.BIN", false},
                                {"zstd_windows.BIN", false}};
    std::vector<std::vector<Figures>> r;
    for (const Variant& v : variants) {
        std::optional<std::vector<Figures>> f = measure_package(dir, v, kp);
        if (!f) return 1;
        r.push_back(*f);
    }
    const auto& dc = r[0];
    const auto& zc = r[1];
    const auto& dm = r[2];
    const auto& zm = r[3];
    struct Line {
        const char* what;
        const std::vector<Figures>& ours;
        const Figures& reference;
        const char* target;
    };
    // The zstd lines divide by bsdtar's time on the deflate package of the same content. A value
    // below 1 means ours is faster: 0.4 s over 1.0 s prints 0.40.
    const Line lines[] = {
        {"deflate, compressible: ours/bsdtar", dc, dc[kRef], "<= 0.5"},
        {"deflate, mixed:        ours/bsdtar", dm, dm[kRef], "<= 0.6"},
        {"deflate, compressible: ours/unzip", dc, dc[kUnzipRef], ""},
        {"deflate, mixed:        ours/unzip", dm, dm[kUnzipRef], ""},
        {"zstd, compressible:    ours/bsdtar-deflate", zc, dc[kRef], "<= 0.3"},
        {"zstd, mixed:           ours/bsdtar-deflate", zm, dm[kRef], "<= 0.3"},
        {"zstd, compressible:    ours/bsdtar-zstd", zc, zc[kRef], ""},
        {"zstd, mixed:           ours/bsdtar-zstd", zm, zm[kRef], ""},
    };
    std::printf("\nratios (median wall time, %d runs each, tools alternated, warm cache)\n", kRuns);
    std::printf("%-44s %6s %14s   %s\n", "", "ISA-L", "zlib fallback", "target (ISA-L)");
    for (const Line& l : lines)
        std::printf("%-44s %6.2f %14.2f   %s\n", l.what, l.ours[kOursIsal].median / l.reference.median,
                    l.ours[kOursZlibOnly].median / l.reference.median, l.target);
    std::printf("\nour peak RSS in MiB (ISA-L / zlib fallback; target <= 16, flat):\n");
    const char* const names[] = {"deflate, compressible 200 MB", "zstd, compressible 200 MB",
                                 "deflate, mixed 213 MB", "zstd, mixed 213 MB",
                                 "deflate, compressible 64 MB", "zstd, compressible 64 MB"};
    // `names` has six entries, so the window package in r[6] is left to its own report below.
    for (size_t i = 0; i < std::size(names); ++i)
        std::printf("  %-30s %5.1f / %5.1f\n", names[i], r[i][kOursIsal].rss, r[i][kOursZlibOnly].rss);
    const auto& windows = r.back();
    std::printf("\n%d zstd entries of %zu MiB, each frame with a %zu MiB window (the decoder of one "
                "holds about that much; entries that do not fit the budget together run one by "
                "one):\n  peak RSS ours %.1f MiB (zlib fallback %.1f), bsdtar %.1f MiB\n",
                kWindowEntries, kWindowEntrySize >> 20, size_t{1} << (kLargeWindowLog - 20),
                windows[kOursIsal].rss, windows[kOursZlibOnly].rss, windows[kRef].rss);
    // The measuring process's own peak is printed so a reader can check it stayed small, since
    // each child's peak starts from it.
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    std::printf("(this measuring process peaked at %.1f MiB)\n",
                static_cast<double>(self.ru_maxrss) / 1024.0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Any other argument shape prints the usage and exits with 2.
    if (args.size() == 2 && args[0] == "build") return build(args[1]);
    if (args.size() == 3 && args[0] == "measure") return measure(args[1], args[2]);
    std::fprintf(stderr, "usage: extract_bench build <folder> | measure <folder> <kp_extract>\n");
    return 2;
}
