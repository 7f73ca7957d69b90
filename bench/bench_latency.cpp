// Callback-to-wire latency of the running system: from the kit's encoded-stream callback to the
// first RTP packet of the same frame arriving at an RTSP viewer's UDP port on loopback.
//
// One process brings the system up on a scratch board root as doccam's main does after its shell
// steps (settings, context with module group 1, chain with group 2, both USB sides present, a main
// loop thread powering the port), so the simulated camera streams through the simulated
// co-processor. The bits-in create record's callback is swapped for a wrapper (after the context
// copied it, before the chain hands it to the kit) that stamps the time and the frame's last 16
// bytes, then calls the system's own callback. A plain-socket RTSP viewer plays trackID=65536; each
// RTP frame (packets up to the marker bit) is stamped at its first packet and known by the last 16
// bytes of its payload (FU-A headers taken out), which pairs it with its callback.
//
// Counters: median_ms, p99_ms and max_ms of the latency over BENCH_LATENCY_SECS (default 10)
// seconds, frames over one frame interval, frames matched, frames the viewer received, frames
// encoded in the window; the five slowest frames are printed with their kind and size. The goal is
// under one frame interval (33.3 ms at 30 frames/s). The run takes about 16 s.
#include "kit_state.h"
#include "link.h"
#include "bench_board.h"
#include "board.h"
#include "plat_fd.h"
#include "boot_net.h"
#include "process.h"
#include "rtsp_server.h"
#include "sys_boot.h"
#include "sys_chain.h"
#include "sys_mainloop.h"
#include "sys.h"
#include "sys_context.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Tail = std::array<std::uint8_t, 16>;

constexpr std::uint16_t kRtspPort = 8557;
constexpr std::size_t kMaxStamps = 8192;
constexpr double kFrameIntervalMs = 1000.0 / 30.0;

// ---- callback side -----------------------------------------------------------------------------

struct CbStamp {
    Clock::time_point t;
    Tail tail;
    std::uint32_t nLen;
    bool bKey;
};

std::array<CbStamp, kMaxStamps> g_cbStamps;
std::atomic<std::size_t> g_nCb{0};
Venc_NewDataCb g_pfnSystemCb = nullptr;

// Runs on the co-processor thread right after it queued a frame: the newest buffer (highest
// running number) is this frame; only this thread writes buffer memory, so it is stable here.
void timed_callback(void* pArg) {
    const Clock::time_point t = Clock::now();
    CbStamp s{t, {}, 0, false};
    {
        KitState& k = kit_state();
        std::lock_guard<std::mutex> g(k.lock);
        const KitBufSlot* pNew = nullptr;
        for (std::uint32_t i = 0; i < k.bitsIn.nSlots; ++i) {
            const KitBufSlot& slot = k.bitsIn.pSlots[i];
            if (slot.eState == KitBufState::Free && slot.buf.nFillLength == 0) continue;
            if (pNew == nullptr || slot.buf.nSeqId > pNew->buf.nSeqId) pNew = &slot;
        }
        if (pNew != nullptr && pNew->buf.nFillLength >= s.tail.size()) {
            s.nLen = pNew->buf.nFillLength;
            s.bKey = pNew->buf.bIsKeyFrame != 0;
            std::memcpy(s.tail.data(), pNew->pData + s.nLen - s.tail.size(), s.tail.size());
        }
    }
    const std::size_t n = g_nCb.load(std::memory_order_relaxed);
    if (n < kMaxStamps) {
        g_cbStamps[n] = s;
        g_nCb.store(n + 1, std::memory_order_release);
    }
    g_pfnSystemCb(pArg);
}

// ---- board and system --------------------------------------------------------------------------

// A loopback address of this run's own, so the board's sockets meet no other process's.
std::string board_address() {
    const auto h = static_cast<std::uint32_t>(getpid());
    return "127.66." + std::to_string((h >> 8) % 250 + 1) + "." + std::to_string(h % 250 + 2);
}

std::atomic<bool> g_bMainLoop{true};

void main_loop() {
    while (g_bMainLoop.load()) {
        sys_usb_check_power();
        sys_usb_handle_event();
        for (int i = 0; i < 10 && g_bMainLoop.load(); ++i) std::this_thread::sleep_for(100ms);
        sys_hdmi_hotplug(sys_hdmi_is_connected());
        sys_adapt_bitrate(rtsp_get_client_count());
    }
}

// ---- RTSP viewer -------------------------------------------------------------------------------

// One request and its whole reply (header and a Content-Length body); empty on timeout.
std::string rtsp_exchange(int fd, const std::string& szRequest) {
    if (send(fd, szRequest.data(), szRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(szRequest.size())) return {};
    std::string r;
    const auto end = Clock::now() + 5s;
    std::size_t nWant = std::string::npos;
    while (Clock::now() < end) {
        const auto nHead = r.find("\r\n\r\n");
        if (nHead != std::string::npos && nWant == std::string::npos) {
            std::size_t nBody = 0;
            const auto p = r.find("Content-Length:");
            if (p != std::string::npos && p < nHead) nBody = std::strtoul(r.c_str() + p + 15, nullptr, 10);
            nWant = nHead + 4 + nBody;
        }
        if (nWant != std::string::npos && r.size() >= nWant) return r;
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0) continue;
        std::array<char, 4096> buf{};
        const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        r.append(buf.data(), static_cast<std::size_t>(n));
    }
    return {};
}

std::string session_of(const std::string& szReply) {
    const auto p = szReply.find("Session: ");
    if (p == std::string::npos) return "";
    const auto e = szReply.find_first_of(";\r", p + 9);
    return szReply.substr(p + 9, e - p - 9);
}

struct RtpFrame {
    Clock::time_point tFirst;
    Tail tail;
};

// Rolling last 16 bytes of one frame's NAL data.
struct TailBuf {
    Tail bytes{};
    std::size_t nHave = 0;
    void add(const std::uint8_t* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            std::memmove(bytes.data(), bytes.data() + 1, bytes.size() - 1);
            bytes.back() = p[i];
        }
        nHave += n;
    }
};

struct ViewerResult {
    std::vector<RtpFrame> frames;
    std::string szError;
};

ViewerResult view(const std::string& szAddr, std::chrono::seconds window) {
    ViewerResult out;
    PlatFd conn(socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in a = bench_sockaddr(szAddr, kRtspPort);
    bool bConnected = false;
    for (int i = 0; i < 50 && !bConnected; ++i) {
        bConnected = connect(conn.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
        if (!bConnected) std::this_thread::sleep_for(100ms);
    }
    if (!bConnected) {
        out.szError = "no RTSP server on " + szAddr + ":" + std::to_string(kRtspPort);
        return out;
    }
    PlatFd rtp(socket(AF_INET, SOCK_DGRAM, 0));
    PlatFd rtcp(socket(AF_INET, SOCK_DGRAM, 0));
    std::uint16_t nPort = 0;
    for (std::uint16_t p = 47000; p < 48000 && nPort == 0; p += 2) {
        const sockaddr_in ra = bench_sockaddr("127.0.0.1", p);
        const sockaddr_in rc = bench_sockaddr("127.0.0.1", static_cast<std::uint16_t>(p + 1));
        if (bind(rtp.get(), reinterpret_cast<const sockaddr*>(&ra), sizeof ra) == 0 &&
            bind(rtcp.get(), reinterpret_cast<const sockaddr*>(&rc), sizeof rc) == 0)
            nPort = p;
    }
    if (nPort == 0) {
        out.szError = "no free UDP port pair";
        return out;
    }
    const int nRcvBuf = 4 << 20;
    setsockopt(rtp.get(), SOL_SOCKET, SO_RCVBUF, &nRcvBuf, sizeof nRcvBuf);

    const std::string szUrl = "rtsp://" + szAddr + ":" + std::to_string(kRtspPort) + "/rtpvideo1.sdp";
    std::string r = rtsp_exchange(conn.get(), "OPTIONS " + szUrl + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    if (r.find(" 200 ") == std::string::npos) {
        out.szError = "OPTIONS: " + r;
        return out;
    }
    r = rtsp_exchange(conn.get(), "DESCRIBE " + szUrl + " RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n\r\n");
    if (r.find(" 200 ") == std::string::npos) {
        out.szError = "DESCRIBE: " + r;
        return out;
    }
    r = rtsp_exchange(conn.get(), "SETUP " + szUrl + "/trackID=65536 RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP;unicast;client_port=" +
                                 std::to_string(nPort) + "-" + std::to_string(nPort + 1) + "\r\n\r\n");
    const std::string szSession = session_of(r);
    if (r.find(" 200 ") == std::string::npos || szSession.empty()) {
        out.szError = "SETUP: " + r;
        return out;
    }
    r = rtsp_exchange(conn.get(), "PLAY " + szUrl + " RTSP/1.0\r\nCSeq: 4\r\nSession: " + szSession + "\r\n\r\n");
    if (r.find(" 200 ") == std::string::npos) {
        out.szError = "PLAY: " + r;
        return out;
    }

    std::array<std::uint8_t, 65536> buf{};
    TailBuf tail;
    std::optional<Clock::time_point> tStart;
    const auto end = Clock::now() + window;
    while (Clock::now() < end) {
        pollfd pfd{rtp.get(), POLLIN, 0};
        if (poll(&pfd, 1, 50) <= 0) continue;
        const ssize_t n = recv(rtp.get(), buf.data(), buf.size(), 0);
        const Clock::time_point t = Clock::now();
        if (n < 13) continue;
        const std::size_t nHdr = 12 + 4u * (buf[0] & 0x0F);
        if ((buf[1] & 0x7F) != RTSP_VIDEO_PT || static_cast<std::size_t>(n) <= nHdr) continue;
        if (!tStart) {
            tStart = t;
            tail = TailBuf{};
        }
        const std::uint8_t* p = buf.data() + nHdr;
        std::size_t nLen = static_cast<std::size_t>(n) - nHdr;
        if ((p[0] & 0x1F) == 28 && nLen > 2) {  // FU-A: indicator and header are not frame bytes
            p += 2;
            nLen -= 2;
        }
        tail.add(p, nLen);
        if ((buf[1] & 0x80) != 0) {
            if (tail.nHave >= tail.bytes.size()) out.frames.push_back({*tStart, tail.bytes});
            tStart.reset();
        }
    }
    rtsp_exchange(conn.get(), "TEARDOWN " + szUrl + " RTSP/1.0\r\nCSeq: 5\r\nSession: " + szSession + "\r\n\r\n");
    return out;
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

bool g_bUp = false;
std::string g_szAddr;
std::string g_szRoot;  // removed by main, which leaves without running destructors

// Brings the system up once per process; false with a message when it cannot.
bool bring_up(std::string& szError) {
    if (g_bUp) return true;
    std::string tmpl = (std::filesystem::temp_directory_path() / "bench-latency-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
        szError = "mkdtemp failed";
        return false;
    }
    g_szRoot = tmpl;
    if (!bench_boardsim_init(tmpl)) {
        szError = "boardsim init failed (set DOCCAM_BIN_DIR to the build directory)";
        return false;
    }
    g_szAddr = board_address();
    {
        std::ofstream conf(tmpl + "/etc/board.conf", std::ios::app);
        conf << "net.address = " << g_szAddr << "\n";
    }
    plat_set_root(tmpl);

    sys_usb_power_off();
    pthread_mutex_init(&codecMutex, nullptr);
    sys_init_process();
    sys_boot_settings();
    sys_init_context();
    // The context copied the registered callback into the bits-in create record; the chain
    // start hands that record to the kit.
    SysContext* c = sys_context();
    g_pfnSystemCb = c->bitsInPrm.pfnNewData;
    if (g_pfnSystemCb == nullptr) {
        szError = "no encoded-stream callback registered by the bits-in module";
        return false;
    }
    c->bitsInPrm.pfnNewData = timed_callback;
    sys_start_chain();
    sys_usb_set_present(1, USB_SIDE_VIDEO);
    sys_usb_set_present(1, USB_SIDE_AUDIO);
    std::thread(main_loop).detach();

    // The camera powers up, opens and streams: wait for encoded frames.
    const auto end = Clock::now() + 20s;
    while (g_nCb.load() < 30 && Clock::now() < end) std::this_thread::sleep_for(50ms);
    if (g_nCb.load() < 30) {
        szError = "the camera did not stream within 20 s (callbacks seen: " + std::to_string(g_nCb.load()) + ")";
        return false;
    }
    g_bUp = true;
    return true;
}

std::chrono::seconds window() {
    const char* s = std::getenv("BENCH_LATENCY_SECS");
    const int n = s != nullptr ? std::atoi(s) : 10;
    return std::chrono::seconds(std::clamp(n, 2, 30));
}

void BM_CallbackToWire(benchmark::State& state) {
    std::string szError;
    if (!bring_up(szError)) {
        state.SkipWithError(szError.c_str());
        for (auto _ : state) {
        }
        return;
    }
    for (auto _ : state) {
        const std::size_t nCbBefore = g_nCb.load(std::memory_order_acquire);
        const ViewerResult res = view(g_szAddr, window());
        const std::size_t nCbAfter = g_nCb.load(std::memory_order_acquire);
        if (!res.szError.empty()) {
            state.SkipWithError(res.szError.c_str());
            break;
        }
        // Each received frame pairs with the latest earlier callback of the same tail.
        std::vector<double> lat;
        std::vector<std::size_t> cbOf;
        std::vector<bool> used(nCbAfter, false);
        std::size_t nUnmatched = 0;
        for (const RtpFrame& f : res.frames) {
            bool bFound = false;
            for (std::size_t i = nCbAfter; i-- > 0;) {
                const CbStamp& s = g_cbStamps[i];
                if (used[i] || s.t > f.tFirst || s.tail != f.tail) continue;
                used[i] = true;
                lat.push_back(std::chrono::duration<double, std::milli>(f.tFirst - s.t).count());
                cbOf.push_back(i);
                bFound = true;
                break;
            }
            nUnmatched += bFound ? 0 : 1;
        }
        const double dMedian = percentile(lat, 0.5);
        const double dP99 = percentile(lat, 0.99);
        const double dMax = lat.empty() ? 0.0 : *std::max_element(lat.begin(), lat.end());
        const auto nOver = std::count_if(lat.begin(), lat.end(), [](double d) { return d > kFrameIntervalMs; });
        const auto iWorst = lat.empty() ? 0 : std::max_element(lat.begin(), lat.end()) - lat.begin();
        state.SetIterationTime(std::chrono::duration<double>(window()).count());
        state.counters["median_ms"] = dMedian;
        state.counters["p99_ms"] = dP99;
        state.counters["max_ms"] = dMax;
        state.counters["frames_over_interval"] = static_cast<double>(nOver);
        state.counters["frames_matched"] = static_cast<double>(lat.size());
        state.counters["frames_received"] = static_cast<double>(res.frames.size());
        state.counters["frames_unmatched"] = static_cast<double>(nUnmatched);
        state.counters["callbacks_in_window"] = static_cast<double>(nCbAfter - nCbBefore);
        std::printf("callback-to-wire latency over %zu frames: median %.3f ms, p99 %.3f ms, max %.3f ms (frame %td), "
                    "%td frames over %.1f ms (goal: under one frame interval at 30 fps)\n",
                    lat.size(), dMedian, dP99, dMax, iWorst, nOver, kFrameIntervalMs);
        // The slowest frames with their kind and size, to tell a large key frame from a stall.
        std::vector<std::size_t> order(lat.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&lat](std::size_t a, std::size_t b) { return lat[a] > lat[b]; });
        for (std::size_t j = 0; j < std::min<std::size_t>(5, order.size()); ++j) {
            const CbStamp& s = g_cbStamps[cbOf[order[j]]];
            std::printf("  frame %zu at %.3f s: %.3f ms, %s, %u bytes\n", order[j],
                        std::chrono::duration<double>(s.t - res.frames.front().tFirst).count(), lat[order[j]],
                        s.bKey ? "key" : "P", s.nLen);
        }
        std::fflush(stdout);
        if (lat.empty()) state.SkipWithError("no frame reached the viewer");
    }
}
BENCHMARK(BM_CallbackToWire)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench_main_in_process(argc, argv, g_szRoot); }
