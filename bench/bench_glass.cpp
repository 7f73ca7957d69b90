// Glass-to-glass latency of the running system: from the simulated camera handing a frame over
// to that frame's decoded picture at a viewer.
//
// The real doccam runs on a scratch board at 1080p30 and at 720p30, its camera playing the
// document clip (bench/make_doc_clip.sh) and logging when it delivered each frame
// (camera.sim.frame_log). Each viewer plays the RTSP stream over UDP like a player: it rebuilds
// each frame from its RTP packets (up to the marker bit) and decodes it with FFmpeg's H.264
// decoder (libavcodec, one thread, low delay) into a raw picture, reads the frame number from the
// picture's blocks (frame_mark_read) and pairs the time the picture came out of the decoder with
// the camera's delivery time. The first packet's arrival is kept too, so the delay splits into
// camera -> first packet at the viewer and the rest (the frame's packets and the decoding).
//
// For each size with 1 and 8 viewers: p50, p99 and max in milliseconds over every picture of
// every viewer after a warm-up, with the pictures counted and those unreadable or unpaired.
// The goal at 1080p30: p50 <= 50 ms and p99 <= 80 ms.
//
// Environment: BENCH_SECS (measured seconds per case, default 20), BENCH_CLIP (a clip to play
// instead of the made one), DOCCAM_BIN_DIR (the build directory, found from this program's path).
#include "bench_board.h"
#include "frame_mark.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int kWarmupSecs = 4;
constexpr int kVideoPt = 96;

// One viewer's H.264: RTP payloads to Annex B access units, decoded one by one.
class Player {
public:
    Player() {
        const AVCodec* c = avcodec_find_decoder(AV_CODEC_ID_H264);
        m_ctx = avcodec_alloc_context3(c);
        m_ctx->thread_count = 1;
        m_ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
        m_bOk = avcodec_open2(m_ctx, c, nullptr) == 0;
        m_frame = av_frame_alloc();
        m_pkt = av_packet_alloc();
    }
    ~Player() {
        av_frame_free(&m_frame);
        av_packet_free(&m_pkt);
        avcodec_free_context(&m_ctx);
    }
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    struct Picture {
        long nMark;               // -1: unreadable
        std::int64_t tFirstPacket;
        std::int64_t tDecoded;
    };

    void packet(const std::uint8_t* p, std::size_t n, std::int64_t t) {
        const std::size_t nHdr = 12 + 4u * (p[0] & 0x0F);
        if ((p[1] & 0x7F) != kVideoPt || n <= nHdr + 1) return;
        if (m_au.empty()) m_tFirst = t;
        const std::uint8_t* q = p + nHdr;
        const std::size_t m = n - nHdr;
        static constexpr std::uint8_t kStart[4] = {0, 0, 0, 1};
        const int nType = q[0] & 0x1F;
        if (nType == 28 && m > 2) {  // FU-A
            if (q[1] & 0x80) {
                m_au.insert(m_au.end(), kStart, kStart + 4);
                m_au.push_back(static_cast<std::uint8_t>((q[0] & 0xE0) | (q[1] & 0x1F)));
            }
            m_au.insert(m_au.end(), q + 2, q + m);
        } else if (nType >= 1 && nType <= 23) {
            m_au.insert(m_au.end(), kStart, kStart + 4);
            m_au.insert(m_au.end(), q, q + m);
        }
        if ((p[1] & 0x80) != 0) decode();
    }

    std::vector<Picture> take() {
        std::lock_guard g(m_lock);
        return std::move(m_pictures);
    }

private:
    void decode() {
        if (!m_bOk) return;
        m_au.resize(m_au.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        m_pkt->data = m_au.data();
        m_pkt->size = static_cast<int>(m_au.size() - AV_INPUT_BUFFER_PADDING_SIZE);
        if (avcodec_send_packet(m_ctx, m_pkt) == 0) {
            while (avcodec_receive_frame(m_ctx, m_frame) == 0) {
                const std::int64_t t = bench_now_ns();
                const long nMark = frame_mark_read(m_frame->data[0], m_frame->linesize[0], m_frame->width, m_frame->height);
                std::lock_guard g(m_lock);
                m_pictures.push_back({nMark, m_tFirst, t});
            }
        }
        m_pkt->data = nullptr;
        m_pkt->size = 0;
        m_au.clear();
    }

    AVCodecContext* m_ctx = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_pkt = nullptr;
    bool m_bOk = false;
    std::vector<std::uint8_t> m_au;
    std::int64_t m_tFirst = 0;
    std::mutex m_lock;
    std::vector<Picture> m_pictures;
};

struct Result {
    std::vector<double> latMs;   // camera -> decoded picture
    std::vector<double> wireMs;  // camera -> first packet of the frame at the viewer
    long nPictures = 0;
    long nUnreadable = 0;
    long nUnpaired = 0;
    long nDelivered = 0;         // frames the camera delivered in the window, per viewer
    double dViewerCpu = 0;       // this process's CPU seconds in the window (the viewers' decoding)
};

double process_cpu_sec() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

Result measure(const DoccamRun& run, int nViewers, int nSecs) {
    std::vector<std::unique_ptr<Player>> players;
    std::vector<std::unique_ptr<RtpViewer>> viewers;
    for (int i = 0; i < nViewers; ++i) {
        players.push_back(std::make_unique<Player>());
        Player* p = players.back().get();
        viewers.push_back(std::make_unique<RtpViewer>(
            run.address(), static_cast<std::uint16_t>(46000 + 2 * i),
            [p](const std::uint8_t* pk, std::size_t n, std::int64_t t) { p->packet(pk, n, t); }));
        if (!viewers.back()->playing()) std::fprintf(stderr, "viewer %d: %s\n", i, viewers.back()->error().c_str());
    }
    std::this_thread::sleep_for(std::chrono::seconds(kWarmupSecs));
    for (auto& p : players) p->take();
    const std::int64_t tStart = bench_now_ns();
    const double dCpu0 = process_cpu_sec();
    std::this_thread::sleep_for(std::chrono::seconds(nSecs));
    const std::int64_t tEnd = bench_now_ns();
    Result r;
    r.dViewerCpu = process_cpu_sec() - dCpu0;
    std::vector<std::vector<Player::Picture>> got;
    for (auto& p : players) got.push_back(p->take());
    viewers.clear();

    const auto log = run.frame_log();
    for (const auto& [n, times] : log)
        for (const std::int64_t t : times) r.nDelivered += (t >= tStart && t < tEnd) ? 1 : 0;
    for (const auto& pictures : got)
        for (const Player::Picture& pic : pictures) {
            ++r.nPictures;
            if (pic.nMark < 0) {
                ++r.nUnreadable;
                continue;
            }
            // The latest delivery of that number before the picture came out.
            const auto it = log.find(static_cast<std::uint32_t>(pic.nMark));
            std::int64_t tBest = -1;
            if (it != log.end())
                for (const std::int64_t t : it->second)
                    if (t <= pic.tDecoded) tBest = std::max(tBest, t);
            if (tBest < 0) {
                ++r.nUnpaired;
                continue;
            }
            r.latMs.push_back(static_cast<double>(pic.tDecoded - tBest) / 1e6);
            r.wireMs.push_back(static_cast<double>(pic.tFirstPacket - tBest) / 1e6);
        }
    return r;
}

} // namespace

int main() {
    const char* szSecs = std::getenv("BENCH_SECS");
    const int nSecs = std::clamp(szSecs != nullptr ? std::atoi(szSecs) : 20, 3, 600);
    const std::string szClip = bench_doc_clip();
    if (szClip.empty()) return 1;
    std::printf("glass-to-glass latency: camera delivery -> decoded picture at each viewer (libavcodec H.264, one "
                "thread, low delay)\nclip %s, %d s per case after %d s warm-up, %u cores\n\n",
                szClip.c_str(), nSecs, kWarmupSecs, std::thread::hardware_concurrency());
    std::printf("%-8s %7s | %7s %7s %7s | %14s | %8s %8s %10s %8s | %10s\n", "size", "viewers", "p50 ms", "p99 ms",
                "max ms", "wire p50/p99", "pictures", "camera", "unreadable", "unpaired", "viewer cpu");
    std::fflush(stdout);
    int rc = 0;
    for (const auto& [nRes, szName] : {std::pair{2, "1080p30"}, std::pair{3, "720p30"}}) {
        const DoccamRun run(nRes, szClip);
        if (!run.ready()) {
            std::fprintf(stderr, "%s: %s\n", szName, run.error().c_str());
            rc = 1;
            continue;
        }
        for (const int nViewers : {1, 8}) {
            const Result r = measure(run, nViewers, nSecs);
            const double dMax = r.latMs.empty() ? 0.0 : *std::max_element(r.latMs.begin(), r.latMs.end());
            std::printf("%-8s %7d | %7.1f %7.1f %7.1f | %6.1f / %5.1f | %8ld %8ld %10ld %8ld | %9.0f%%\n", szName,
                        nViewers, bench_percentile(r.latMs, 0.5), bench_percentile(r.latMs, 0.99), dMax,
                        bench_percentile(r.wireMs, 0.5), bench_percentile(r.wireMs, 0.99), r.nPictures,
                        r.nDelivered * nViewers, r.nUnreadable, r.nUnpaired, 100.0 * r.dViewerCpu / nSecs);
            std::fflush(stdout);
            if (r.latMs.empty()) rc = 1;
        }
    }
    std::printf("\nwire: camera -> first RTP packet of the frame at the viewer; camera: frames delivered in the window "
                "times the viewers; viewer cpu: this process (the viewers' decoding), %% of one core.\n"
                "Goal at 1080p30: p50 <= 50 ms, p99 <= 80 ms.\n");
    return rc;
}
