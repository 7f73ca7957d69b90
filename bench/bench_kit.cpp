// The simulated co-processor's throughput and latency, beside ffmpeg doing the same job.
//
// For 720p and 1080p a clip of MJPEG frames (a panning document page with sensor noise, 4:2:2
// as UVC cameras send it) is made once and written to a file. Then:
//   BM_KitSustained   frames go through the kit back to back (two in flight): frames per second;
//   BM_KitPaced30     one frame every 33.3 ms, as a camera delivers: latency from the bits-out put
//                     to the bits-in callback (mean and worst) and frames dropped;
//   BM_Ffmpeg         "ffmpeg -f mjpeg -i <clip> -c:v libx264 -preset <same> -tune zerolatency -f null -"
//                     on the same file: frames per second.
// The process (and so ffmpeg and x264's threads) is held to BENCH_KIT_CORES cores (default 2);
// the preset is the board default or BENCH_KIT_PRESET.
#include "kit.h"
#include "link.h"
#include "board.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
// Clip length in frames (3 s at 30 fps); it also sizes g_aDone and sets how many callbacks each
// run waits for.
constexpr int kClipFrames = 90;

// The environment variable wins over the board default; the same string goes into board.conf, the
// ffmpeg command line and each benchmark's label.
std::string preset() {
    const char* p = std::getenv("BENCH_KIT_PRESET");
    return p != nullptr ? p : KIT_X264_PRESET_DEFAULT;
}

// A scratch board root, removed when the run ends.
struct ScratchRoot {
    std::string szPath;
    // Runs at static destruction; the error_code overload keeps a failed removal from throwing
    // during exit.
    ~ScratchRoot() {
        std::error_code ec;
        std::filesystem::remove_all(szPath, ec);
    }
};

// Board root, core limit and preset, once per process.
const std::string& bench_root() {
    // A function-local static, so the lambda runs once, on the first clip() call. Affinity set
    // here on the calling thread is inherited by threads created later and by the forked ffmpeg.
    // It pins to cores 0..n-1, and zero or a negative count leaves affinity unchanged.
    static const ScratchRoot root{[] {
        const char* szCores = std::getenv("BENCH_KIT_CORES");
        const int nCores = szCores != nullptr ? std::atoi(szCores) : 2;
        if (nCores > 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (int i = 0; i < nCores; ++i) CPU_SET(i, &set);
            sched_setaffinity(0, sizeof set, &set);
        }
        std::string tmpl = (std::filesystem::temp_directory_path() / "bench-kit-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        std::filesystem::create_directories(tmpl + "/etc");
        // The preset goes into the board config under the root installed next, so the kit and
        // ffmpeg run with the same preset.
        std::ofstream(tmpl + "/etc/board.conf") << "kit.x264_preset = " << preset() << "\n";
        plat_set_root(tmpl);
        return tmpl;
    }()};
    return root.szPath;
}

struct Clip {
    int w = 0, h = 0;
    std::vector<Bytes> frames;
    std::string szFile;
};

// Clips are cached per height in a static map whose nodes never move, so the returned reference
// stays valid. The first call encodes kClipFrames MJPEG frames, keeps each in memory and appends
// them to one file for ffmpeg. Width is h*16/9: 720 gives 1280 and 1080 gives 1920.
const Clip& clip(int h) {
    static std::map<int, Clip> clips;
    auto it = clips.find(h);
    if (it != clips.end()) return it->second;
    Clip c;
    c.h = h;
    c.w = h * 16 / 9;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->width = c.w;
    ctx->height = c.h;
    ctx->pix_fmt = AV_PIX_FMT_YUVJ422P;
    ctx->time_base = {1, 30};
    ctx->flags |= AV_CODEC_FLAG_QSCALE;
    ctx->global_quality = FF_QP2LAMBDA * 4;
    avcodec_open2(ctx, codec, nullptr);
    AVFrame* f = av_frame_alloc();
    f->width = c.w;
    f->height = c.h;
    f->format = ctx->pix_fmt;
    av_frame_get_buffer(f, 0);
    AVPacket* pkt = av_packet_alloc();
    // A fixed seed makes the noise, and so every clip, the same on every run.
    std::mt19937 rng(7);
    c.szFile = bench_root() + "/clip" + std::to_string(h) + ".mjpeg";
    std::ofstream out(c.szFile, std::ios::binary);
    for (int i = 0; i < kClipFrames; ++i) {
        av_frame_make_writable(f);
        f->quality = ctx->global_quality;
        for (int y = 0; y < c.h; ++y) {
            std::uint8_t* row = f->data[0] + static_cast<std::ptrdiff_t>(y) * f->linesize[0];
            for (int x = 0; x < c.w; ++x) {
                // Lines of "text" on a page that pans two pixels a frame.
                const int px = x + 2 * i;
                // Rows come in 12-pixel bands and every third band is a text line (y 12..23,
                // 48..59, ...). Within it, every fifth 7-pixel column group is a gap, and a
                // slanted pattern blanks further spans. px shifts with i, so the page pans.
                const bool bInk = (y / 12) % 3 == 1 && (px / 7) % 5 != 0 && ((px * 31 + y / 36 * 17) / 40) % 7 != 0;
                // Ink is 40; paper falls from 225 at the top to about 195 at the bottom (y = h/2
                // gives 210), plus noise of -3..+3, clamped to a byte.
                const int v = (bInk ? 40 : 225 - y * 30 / c.h) + static_cast<int>(rng() % 7) - 3;
                row[x] = static_cast<std::uint8_t>(std::clamp(v, 0, 255));
            }
        }
        // Flat chroma, Cb 124 and Cr 131, at c.w/2 samples per row and full height, because 4:2:2
        // halves chroma horizontally only.
        for (int p = 1; p <= 2; ++p)
            for (int y = 0; y < c.h; ++y)
                std::memset(f->data[p] + static_cast<std::ptrdiff_t>(y) * f->linesize[p], p == 1 ? 124 : 131, c.w / 2);
        // One frame in, one packet out: MJPEG codes each frame on its own, so the packet matches
        // frame i.
        avcodec_send_frame(ctx, f);
        avcodec_receive_packet(ctx, pkt);
        c.frames.emplace_back(pkt->data, pkt->data + pkt->size);
        out.write(reinterpret_cast<const char*>(pkt->data), pkt->size);
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&ctx);
    return clips.emplace(h, std::move(c)).first->second;
}

// Callback times indexed by arrival order; g_nDone counts every callback, but only the first
// kClipFrames are stamped.
std::array<Clock::time_point, kClipFrames> g_aDone;
std::atomic<int> g_nDone{0};
// Bits-in callback: stamps the n-th arrival, then advances the count.
void on_new_data(void*) {
    const int n = g_nDone.load();
    if (n < kClipFrames) g_aDone[static_cast<std::size_t>(n)] = Clock::now();
    g_nDone = n + 1;
}

// Resets the kit and the count, then builds a one-channel chain: bits-out, decoder, encoder,
// bits-in, at the clip's size, 30 fps and 5 Mbit/s. on_new_data is the callback. The display is
// configured before any link is created.
void chain_up(const Clip& c) {
    kit_reset();
    g_nDone = 0;
    System_init();
    VdisParams disp;
    Vdis_params_init(&disp);
    System_linkControl(LINK_ID_SYSTEM, SYSTEM_CMD_SET_DISPLAY, &disp, sizeof disp, 1);
    IpcBitsOutLinkCreateParams out;
    out.aChInfo[0].nWidth = static_cast<std::uint32_t>(c.w);
    out.aChInfo[0].nHeight = static_cast<std::uint32_t>(c.h);
    DecLinkCreateParams dec;
    EncLinkCreateParams enc;
    enc.aChParams[0].nFrameRate = 30;
    enc.aChParams[0].nBitRate = 5000000;
    IpcBitsInLinkCreateParams in;
    in.pfnNewData = on_new_data;
    System_linkCreate(LINK_ID_BITS_OUT, &out, sizeof out);
    System_linkCreate(LINK_ID_DECODER, &dec, sizeof dec);
    System_linkCreate(LINK_ID_ENCODER, &enc, sizeof enc);
    System_linkCreate(LINK_ID_BITS_IN, &in, sizeof in);
    for (std::uint32_t id : {LINK_ID_BITS_IN, LINK_ID_ENCODER, LINK_ID_BITS_OUT, LINK_ID_DECODER}) System_linkStart(id);
}

void put(const Bytes& jpeg, std::uint32_t nMin) {
    Bitstream_BufList list;
    // Asks for one empty buffer of at least nMin bytes; callers pass w*h (921600 at 720p) as the
    // bound for one JPEG.
    const IpcBitsOutBufReq req{1, nMin};
    // Polls every 0.5 ms while the call succeeds but hands over no buffer.
    while (IpcBitsOutLink_getEmptyVideoBitStreamBufs(LINK_ID_BITS_OUT, &list, &req) == 0 && list.nNumBufs == 0)
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    std::memcpy(list.apBufs[0]->pAddr, jpeg.data(), jpeg.size());
    list.apBufs[0]->nChannelNum = 0;
    list.apBufs[0]->nFillLength = static_cast<std::uint32_t>(jpeg.size());
    IpcBitsOutLink_putFullVideoBitStreamBufs(LINK_ID_BITS_OUT, &list);
}

// Takes whatever full bits-in buffers exist and hands them straight back empty, so the encoded
// output never piles up.
void drain() {
    Bitstream_BufList list;
    IpcBitsInLink_getFullVideoBitStreamBufs(LINK_ID_BITS_IN, &list);
    if (list.nNumBufs > 0) IpcBitsInLink_putEmptyVideoBitStreamBufs(LINK_ID_BITS_IN, &list);
}

// Drains until n callbacks arrive or 30 s pass, then drains once more for the last buffers.
void wait_done(int n) {
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (g_nDone < n && Clock::now() < until) {
        drain();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    drain();
}

void BM_KitSustained(benchmark::State& state) {
    const Clip& c = clip(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        chain_up(c);
        const auto t0 = Clock::now();
        for (int i = 0; i < kClipFrames; ++i) {
            // At most two frames in flight: put i waits while i minus done is 2 or more; with i =
            // 2 and 0 done it waits for the first callback.
            while (i - g_nDone.load() >= 2) {
                drain();
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            put(c.frames[static_cast<std::size_t>(i)], static_cast<std::uint32_t>(c.w * c.h));
        }
        wait_done(kClipFrames);
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(s);
        // Throughput counts all callbacks over the time from the first put to the last callback.
        state.counters["fps"] = g_nDone / s;
        state.counters["dropped"] = static_cast<double>(kit_get_stats().nDroppedLate + kit_get_stats().nDroppedNoBuf);
    }
    state.SetLabel(preset());
}

void BM_KitPaced30(benchmark::State& state) {
    const Clip& c = clip(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        chain_up(c);
        std::array<Clock::time_point, kClipFrames> put_at{};
        const auto t0 = Clock::now();
        for (int i = 0; i < kClipFrames; ++i) {
            // Frame i is due at t0 + i*33.333 ms; frame 30 is due at about 999.99 ms, so the kit
            // sees camera pacing.
            const auto due = t0 + std::chrono::microseconds(33333LL * i);
            while (Clock::now() < due) {
                drain();
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
            put_at[static_cast<std::size_t>(i)] = Clock::now();
            put(c.frames[static_cast<std::size_t>(i)], static_cast<std::uint32_t>(c.w * c.h));
        }
        wait_done(kClipFrames);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        const KitStats s = kit_get_stats();
        // Capped because g_aDone holds only kClipFrames stamps.
        const int n = std::min(g_nDone.load(), kClipFrames);
        double sum = 0, worst = 0;
        // Without drops the callbacks come in frame order.
        if (s.nDroppedLate + s.nDroppedNoBuf == 0) {
            for (int i = 0; i < n; ++i) {
                const double ms = std::chrono::duration<double, std::milli>(g_aDone[static_cast<std::size_t>(i)] -
                                                                            put_at[static_cast<std::size_t>(i)]).count();
                sum += ms;
                worst = std::max(worst, ms);
            }
        }
        state.counters["latency_ms_mean"] = n > 0 ? sum / n : 0;
        state.counters["latency_ms_max"] = worst;
        state.counters["dropped"] = static_cast<double>(s.nDroppedLate + s.nDroppedNoBuf);
    }
    state.SetLabel(preset());
}

void BM_Ffmpeg(benchmark::State& state) {
    const Clip& c = clip(static_cast<int>(state.range(0)));
    const std::string szPreset = preset();
    for (auto _ : state) {
        const auto t0 = Clock::now();
        // The timing includes ffmpeg's process start and decoding the clip file; the child
        // inherits the core limit across fork.
        const pid_t pid = fork();
        if (pid == 0) {
            execlp("ffmpeg", "ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "mjpeg", "-i", c.szFile.c_str(),
                   "-c:v", "libx264", "-preset", szPreset.c_str(), "-tune", "zerolatency", "-f", "null", "-",
                   static_cast<char*>(nullptr));
            // Reached only if exec fails; exit code 127 leads to the "ffmpeg failed" skip below.
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("ffmpeg failed");
        state.SetIterationTime(s);
        state.counters["fps"] = kClipFrames / s;
    }
    state.SetLabel(szPreset);
}

// Each benchmark runs at 720p and 1080p with manually set time; sustained throughput and ffmpeg
// run two iterations and the paced run one.
BENCHMARK(BM_KitSustained)->Arg(720)->Arg(1080)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KitPaced30)->Arg(720)->Arg(1080)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ffmpeg)->Arg(720)->Arg(1080)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
