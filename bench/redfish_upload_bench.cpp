// A 256 MiB firmware image pushed to the simulated Redfish service (a process of its own) by the
// Redfish client as a raw body and as a multipart push, through the transport's verb and through
// the update object's push upload (the firmware road), each upload a fresh process, against
// curl to the same service in the same run: `curl -X POST --upload-file` for the raw body, and
// curl's own form upload of the same two parts for the multipart push (the service parses a
// multipart body more slowly than a raw one, whoever sends it). Prints the medians, the
// uploader's peak memory and the time ratios; fails when an upload needs more than 32 MiB or
// 1.3 times curl's time.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_child.h"

namespace {

constexpr size_t kImageSize = 256u << 20;
constexpr int kRuns = 5;
constexpr long kRssLimitKiB = 32 * 1024;
constexpr double kTimeLimit = 1.3;

using Run = kp::bench::ChildRun;
using kp::bench::run_child;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    std::string work = std::filesystem::temp_directory_path() / "kp_redfish_bench_XXXXXX";
    if (mkdtemp(work.data()) == nullptr) return 1;
    std::string image = work + "/image.bin";
    {
        FILE* f = std::fopen(image.c_str(), "we");
        std::vector<unsigned char> block(1 << 20);
        for (size_t i = 0; i < kImageSize / block.size(); ++i) {
            for (size_t j = 0; j < block.size(); ++j) block[j] = static_cast<unsigned char>(i * 31 + j * 7);
            std::fwrite(block.data(), 1, block.size(), f);
        }
        std::fclose(f);
    }
    auto sim = std::make_unique<kp::bench::SimService>(KP_SIM_REDFISH, std::vector<std::string>{});
    if (!sim->started()) return 1;
    const std::string port = sim->port();
    const std::string ca = sim->ca();
    std::string url = "https://127.0.0.1:" + port + "/redfish/v1/UpdateService/update-multipart";

    std::vector<double> curl_times, curl_form_times, raw_times, multipart_times;
    std::vector<double> road_raw_times, road_multipart_times;
    long raw_rss = 0, multipart_rss = 0, road_raw_rss = 0, road_multipart_rss = 0;
    bool all_ok = true;
    for (int i = 0; i < kRuns; ++i) {
        Run c = run_child(
            {"curl", "-s", "-o", "/dev/null", "--cacert", ca, "-H",
             "Authorization:bearer test-token", "-X", "POST", "--upload-file", image, url},
            work);
        Run f = run_child({"curl", "-s", "-o", "/dev/null", "--cacert", ca, "-H",
                           "Authorization:bearer test-token", "-F",
                           "UpdateParameters={\"Targets\": []};type=application/json", "-F",
                           "UpdateFile=@" + image + ";type=application/octet-stream", url},
                          work);
        Run r = run_child({KP_UPLOAD_CHILD, "raw", port, ca, image}, work);
        Run m = run_child({KP_UPLOAD_CHILD, "multipart", port, ca, image}, work);
        Run yr = run_child({KP_UPLOAD_CHILD, "ymb-raw", port, ca, image}, work);
        Run ym = run_child({KP_UPLOAD_CHILD, "ymb-multipart", port, ca, image}, work);
        all_ok = all_ok && c.ok && f.ok && r.ok && m.ok && yr.ok && ym.ok;
        road_raw_times.push_back(yr.seconds);
        road_multipart_times.push_back(ym.seconds);
        road_raw_rss = std::max(road_raw_rss, yr.max_rss_kib);
        road_multipart_rss = std::max(road_multipart_rss, ym.max_rss_kib);
        curl_times.push_back(c.seconds);
        curl_form_times.push_back(f.seconds);
        raw_times.push_back(r.seconds);
        multipart_times.push_back(m.seconds);
        raw_rss = std::max(raw_rss, r.max_rss_kib);
        multipart_rss = std::max(multipart_rss, m.max_rss_kib);
    }
    sim.reset();
    std::filesystem::remove_all(work);

    double curl_s = median(curl_times), form_s = median(curl_form_times);
    double raw_s = median(raw_times), mp_s = median(multipart_times);
    std::printf("256 MiB upload, median of %d runs\n", kRuns);
    std::printf("  curl --upload-file   %.3f s\n", curl_s);
    std::printf("  curl -F (same parts) %.3f s\n", form_s);
    std::printf("  raw body             %.3f s  (%.2fx curl --upload-file)  peak RSS %ld KiB\n",
                raw_s, raw_s / curl_s, raw_rss);
    std::printf("  multipart push       %.3f s  (%.2fx curl -F, %.2fx curl --upload-file)  "
                "peak RSS %ld KiB\n",
                mp_s, mp_s / form_s, mp_s / curl_s, multipart_rss);
    double road_raw_s = median(road_raw_times), road_mp_s = median(road_multipart_times);
    std::printf("  firmware road, raw   %.3f s  (%.2fx curl --upload-file)  peak RSS %ld KiB\n",
                road_raw_s, road_raw_s / curl_s, road_raw_rss);
    std::printf("  firmware road, multi %.3f s  (%.2fx curl -F, %.2fx curl --upload-file)  "
                "peak RSS %ld KiB\n",
                road_mp_s, road_mp_s / form_s, road_mp_s / curl_s, road_multipart_rss);
    bool pass = all_ok && raw_rss <= kRssLimitKiB && multipart_rss <= kRssLimitKiB &&
                road_raw_rss <= kRssLimitKiB && road_multipart_rss <= kRssLimitKiB &&
                raw_s <= kTimeLimit * curl_s && mp_s <= kTimeLimit * form_s &&
                road_raw_s <= kTimeLimit * curl_s && road_mp_s <= kTimeLimit * form_s;
    std::printf("%s (limits: %ld KiB, %.1fx curl%s)\n", pass ? "PASS" : "FAIL", kRssLimitKiB,
                kTimeLimit, all_ok ? "" : "; an upload failed");
    return pass ? 0 : 1;
}
