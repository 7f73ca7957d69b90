// Whole-system cost: the real doccam on a scratch board at 1080p30, its camera playing the
// document clip, with 0, 1 and 8 viewers (plain RTP receivers that only count), beside the ffmpeg
// tool doing the same transcode on the same clip.
//
// For each case, over BENCH_SECS (default 30) seconds after a warm-up: CPU per thread by the
// threads' names (% of one core), the total, the total less the camera stand-in's own work
// (camsim_clip: decoding the clip, scaling and MJPEG-encoding it, which stands for the camera's
// hardware; camsim_bus_loop: the USB port's plugging and enumeration, the bus hardware's work),
// the stream's bit rate as encoded and as one viewer received it, and doccam's resident memory
// (now and peak). The RTP fan-out is the distributor thread's (muxer_thread) CPU above its
// 0-viewer figure, also scaled to 5 Mbit/s per viewer (with 8 viewers the system lowers the rate
// to 1.5 Mbit/s).
//
// The transcode: the clip brought to MJPEG as the camera sends it (quality 6, 4:2:0, 1080p30),
// then "ffmpeg -f mjpeg -i <it> -c:v libx264 -preset superfast -tune zerolatency -b:v 5M
// -maxrate 5M -bufsize 5M -g 30 -keyint_min 30 -sc_threshold 0 -f null -", its CPU time over
// the clip's duration (% of one core). Goal: the system less the camera stand-in at most that,
// and the fan-out for 8 viewers at 5 Mbit/s under 3 % of one core.
#include "bench_board.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kWarmupSecs = 6;
constexpr double kClipSecs = 10.0;
constexpr std::array<const char*, 2> kStandIn{"camsim_clip", "camsim_bus_loop"};
constexpr const char* kFanOut = "muxer_thread";

struct Case {
    int nViewers = 0;
    std::map<std::string, double> cpu;  // % of one core per thread name
    double dTotal = 0;
    double dEncodedMbps = 0;
    double dReceivedMbps = 0;
    long nRssKib = 0;
    long nHwmKib = 0;
    long nBitRate = 0;  // the encoder's target in force
};

// The total less the camera stand-in's threads.
double less_camera(const Case& c) {
    double d = c.dTotal;
    for (const char* szName : kStandIn) {
        if (const auto it = c.cpu.find(szName); it != c.cpu.end()) d -= it->second;
    }
    return d;
}

Case measure(const DoccamRun& run, int nViewers, int nSecs) {
    std::vector<std::unique_ptr<RtpViewer>> viewers;
    for (int i = 0; i < nViewers; ++i) {
        viewers.push_back(std::make_unique<RtpViewer>(run.address(), static_cast<std::uint16_t>(44000 + 2 * i)));
        if (!viewers.back()->playing()) std::fprintf(stderr, "viewer %d: %s\n", i, viewers.back()->error().c_str());
    }
    std::this_thread::sleep_for(std::chrono::seconds(kWarmupSecs));
    Case c;
    c.nViewers = nViewers;
    const auto s0 = run.coproc_status();
    const std::uint64_t nRx0 = viewers.empty() ? 0 : viewers[0]->bytes();
    const auto a = bench_thread_cpu(run.pid());
    const std::int64_t t0 = bench_now_ns();
    std::this_thread::sleep_for(std::chrono::seconds(nSecs));
    const auto b = bench_thread_cpu(run.pid());
    const double dSecs = static_cast<double>(bench_now_ns() - t0) / 1e9;
    const std::uint64_t nRx1 = viewers.empty() ? 0 : viewers[0]->bytes();
    const auto s1 = run.coproc_status();
    for (const auto& [name, sec] : bench_cpu_between(a, b)) {
        c.cpu[name] = 100.0 * sec / dSecs;
        c.dTotal += c.cpu[name];
    }
    c.dEncodedMbps = 8.0 * static_cast<double>(s1.at("bytes_encoded") - s0.at("bytes_encoded")) / dSecs / 1e6;
    c.dReceivedMbps = 8.0 * static_cast<double>(nRx1 - nRx0) / dSecs / 1e6;
    c.nBitRate = s1.count("bit_rate") != 0 ? s1.at("bit_rate") : 0;
    c.nRssKib = bench_status_kib(run.pid(), "VmRSS");
    c.nHwmKib = bench_status_kib(run.pid(), "VmHWM");
    return c;
}

// The clip as the camera sends it, then ffmpeg's transcode of it: % of one core.
double transcode_cpu(const std::string& szClip) {
    const std::string szMjpeg = (std::filesystem::temp_directory_path() / "doccam-bench-doc1080.mjpeg").string();
    std::error_code ec;
    if (std::filesystem::file_size(szMjpeg, ec) == 0 || ec) {
        if (bench_run({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", szClip, "-vf",
                       "scale=1920:1080,fps=30", "-c:v", "mjpeg", "-q:v", "6", "-pix_fmt", "yuvj420p", "-f", "mjpeg",
                       szMjpeg}) != 0)
            return -1;
    }
    double dBest = -1;
    for (int i = 0; i < 3; ++i) {
        double dCpu = 0;
        if (bench_run({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "mjpeg",
                       "-framerate", "30", "-i", szMjpeg, "-c:v", "libx264", "-preset", "superfast", "-tune",
                       "zerolatency", "-b:v", "5M", "-maxrate", "5M", "-bufsize", "5M", "-g", "30", "-keyint_min",
                       "30", "-sc_threshold", "0", "-f", "null", "-"},
                      &dCpu) != 0)
            return -1;
        const double d = 100.0 * dCpu / kClipSecs;
        dBest = dBest < 0 ? d : std::min(dBest, d);
    }
    return dBest;
}

} // namespace

int main() {
    const char* szSecs = std::getenv("BENCH_SECS");
    const int nSecs = std::clamp(szSecs != nullptr ? std::atoi(szSecs) : 30, 5, 600);
    const std::string szClip = bench_doc_clip();
    if (szClip.empty()) return 1;
    std::printf("whole-system cost at 1080p30 with the document clip %s\n%d s per case after %d s warm-up, %u cores\n\n",
                szClip.c_str(), nSecs, kWarmupSecs, std::thread::hardware_concurrency());
    std::fflush(stdout);
    std::vector<Case> cases;
    {
        const DoccamRun run(2, szClip);
        if (!run.ready()) {
            std::fprintf(stderr, "%s\n", run.error().c_str());
            return 1;
        }
        for (const int n : {0, 1, 8}) cases.push_back(measure(run, n, nSecs));
    }
    const double dTranscode = transcode_cpu(szClip);

    // Per-thread table: every name that used at least 0.05 % in any case, busiest first.
    std::map<std::string, double> peak;
    for (const Case& c : cases)
        for (const auto& [name, pct] : c.cpu) peak[name] = std::max(peak[name], pct);
    std::vector<std::string> names;
    for (const auto& [name, pct] : peak)
        if (pct >= 0.05) names.push_back(name);
    std::sort(names.begin(), names.end(), [&](const auto& x, const auto& y) { return peak[x] > peak[y]; });
    std::printf("%-18s", "CPU, % of one core");
    for (const Case& c : cases) std::printf(" %9d vw", c.nViewers);
    std::printf("\n");
    for (const auto& name : names) {
        std::printf("%-18s", name.c_str());
        for (const Case& c : cases) std::printf(" %12.1f", c.cpu.count(name) != 0 ? c.cpu.at(name) : 0.0);
        std::printf("\n");
    }
    const auto row = [&](const char* szLabel, auto fn, const char* szFmt) {
        std::printf("%-18s", szLabel);
        for (const Case& c : cases) std::printf(szFmt, fn(c));
        std::printf("\n");
    };
    std::printf("------------------\n");
    row("total", [](const Case& c) { return c.dTotal; }, " %12.1f");
    row("less camera", [](const Case& c) { return less_camera(c); },
        " %12.1f");
    row("fan-out", [&](const Case& c) { return (c.cpu.count(kFanOut) ? c.cpu.at(kFanOut) : 0.0) - cases[0].cpu[kFanOut]; },
        " %12.2f");
    row("encoded Mbit/s", [](const Case& c) { return c.dEncodedMbps; }, " %12.2f");
    row("received Mbit/s", [](const Case& c) { return c.dReceivedMbps; }, " %12.2f");
    row("target Mbit/s", [](const Case& c) { return static_cast<double>(c.nBitRate) / 1e6; }, " %12.2f");
    row("RSS MiB", [](const Case& c) { return static_cast<double>(c.nRssKib) / 1024.0; }, " %12.1f");
    row("peak RSS MiB", [](const Case& c) { return static_cast<double>(c.nHwmKib) / 1024.0; }, " %12.1f");
    const Case& c8 = cases.back();
    const double dFan8 = (c8.cpu.count(kFanOut) ? c8.cpu.at(kFanOut) : 0.0) - cases[0].cpu[kFanOut];
    const double dRate8 = c8.dReceivedMbps > 0 ? c8.dReceivedMbps : 1.5;
    std::printf("\nfan-out for 8 viewers scaled to 5 Mbit/s each: %.2f %% of one core (goal < 3 %%)\n",
                dFan8 * 5.0 / dRate8);
    std::printf("ffmpeg transcode of the same clip (MJPEG decode + libx264 superfast/zerolatency 5 Mbit/s): %.1f %% of "
                "one core (best of 3)\n",
                dTranscode);
    const double dSys1 = less_camera(cases[1]);
    std::printf("system less camera at 1 viewer / transcode: %.2f (goal <= 1)\n", dTranscode > 0 ? dSys1 / dTranscode : 0.0);
    return 0;
}
