// Cost of rtsp_send_frame per frame (150 kB key frame, 20 kB P frame) for 1 and 8 playing
// clients, beside a plain sendmmsg loop sending the same packets in the same run, and the
// latency from the frame feed to the first RTP packet at a receiver (median and 99th percentile).
#include "board.h"
#include "rtsp_es.h"
#include "rtsp_internal.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char* kAddr = "127.0.0.1";
constexpr std::uint16_t kPort = 18557;
using Bytes = std::vector<std::uint8_t>;

void append_bytes(Bytes& f, std::initializer_list<std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) f.push_back(b);
}

void append_nal(Bytes& f, std::uint8_t nHeader, std::size_t nLen) {
    append_bytes(f, {0, 0, 0, 1, nHeader});
    for (std::size_t i = 1; i < nLen; ++i) f.push_back(static_cast<std::uint8_t>(0x10 + i % 200));
}

Bytes key_frame(std::size_t nLen) {
    Bytes f;
    append_bytes(f, {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x2A, 0xAC, 0xE8, 0x07, 0x80, 0x22, 0x64});
    append_bytes(f, {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80});
    append_nal(f, 0x65, nLen - f.size() - 4);
    return f;
}

Bytes p_frame(std::size_t nLen) {
    Bytes f;
    append_nal(f, 0x41, nLen - 4);
    return f;
}

sockaddr_in addr_of(const char* sz, std::uint16_t nPort) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(nPort);
    inet_pton(AF_INET, sz, &a.sin_addr);
    return a;
}

std::string request_reply(int fd, const std::string& s) {
    send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    std::string r;
    for (int i = 0; i < 500 && r.find("\r\n\r\n") == std::string::npos; ++i) {
        rtsp_server_poll();
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2) > 0) {
            char b[4096];
            const ssize_t n = recv(fd, b, sizeof(b), 0);
            if (n > 0) r.append(b, static_cast<std::size_t>(n));
        }
    }
    return r;
}

// The server with n playing clients, each a UDP receiver on 127.0.0.1.
class Bench {
public:
    explicit Bench(int nClients) {
        char szRoot[] = "/tmp/rtsp-bench-XXXXXX";
        m_szRoot = mkdtemp(szRoot);
        plat_set_root(m_szRoot);
        rtsp_server_init();
        rtsp_clear_stream_header();
        const Bytes k = key_frame(1000);
        Bytes hdr(k.begin(), k.begin() + 22);
        append_bytes(hdr, {0, 0, 0, 1, 0x65, 0});
        rtsp_save_stream_header(nullptr, hdr.data(), static_cast<int>(hdr.size()));
        rtsp_server_prepare(kPort);
        rtsp_server_begin_serving();
        for (int i = 0; i < nClients; ++i) {
            const int rx = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a = addr_of(kAddr, 0);
            bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof(a));
            socklen_t n = sizeof(a);
            getsockname(rx, reinterpret_cast<sockaddr*>(&a), &n);
            const int nBuf = 8 << 20;
            setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &nBuf, sizeof(nBuf));
            m_receivers.push_back(rx);
            m_ports.push_back(ntohs(a.sin_port));
            const int c = socket(AF_INET, SOCK_STREAM, 0);
            const sockaddr_in s = addr_of(kAddr, kPort);
            connect(c, reinterpret_cast<const sockaddr*>(&s), sizeof(s));
            m_controls.push_back(c);
            const std::string url = std::string("rtsp://") + kAddr + "/rtpvideo1.sdp";
            std::string r = request_reply(c, "SETUP " + url + "/trackID=65536 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP;unicast;client_port=" +
                                            std::to_string(m_ports.back()) + "-" + std::to_string(m_ports.back() + 1) + "\r\n\r\n");
            const auto p = r.find("Session: ");
            const std::string session = p == std::string::npos ? "0" : r.substr(p + 9, r.find("\r\n", p) - p - 9);
            request_reply(c, "PLAY " + url + " RTSP/1.0\r\nCSeq: 2\r\nSession: " + session + "\r\n\r\n");
        }
    }
    ~Bench() {
        rtsp_server_shutdown();
        for (int fd : m_receivers) close(fd);
        for (int fd : m_controls) close(fd);
        rmdir((m_szRoot + "/").c_str());
    }
    void drain() {
        std::array<char, 65536> b;
        for (int fd : m_receivers) {
            while (recv(fd, b.data(), b.size(), MSG_DONTWAIT) > 0) {
            }
        }
    }
    const std::vector<std::uint16_t>& ports() const { return m_ports; }
    int receiver(std::size_t i) const { return m_receivers[i]; }

private:
    std::string m_szRoot;
    std::vector<int> m_receivers;
    std::vector<int> m_controls;
    std::vector<std::uint16_t> m_ports;
};

// One key frame then P frames at 25 frames/s of capture time.
void BM_rtsp_send_frame(benchmark::State& state) {
    Bench bench(static_cast<int>(state.range(0)));
    const Bytes key = key_frame(150'000);
    const Bytes p = p_frame(20'000);
    const bool bKey = state.range(1) != 0;
    std::uint64_t t = 1'000'000;
    RtspFrame first{static_cast<std::int32_t>(key.size()), RTSP_FRAME_VIDEO, t, key.data()};
    rtsp_send_frame(&first);
    const Bytes& f = bKey ? key : p;
    for (auto _ : state) {
        t += 40'000;
        RtspFrame fr{static_cast<std::int32_t>(f.size()), RTSP_FRAME_VIDEO, t, f.data()};
        rtsp_send_frame(&fr);
        state.PauseTiming();
        bench.drain();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.size()) * state.range(0));
}
BENCHMARK(BM_rtsp_send_frame)->ArgNames({"clients", "key"})->Args({1, 1})->Args({1, 0})->Args({8, 1})->Args({8, 0});

// The same packets (12-byte header plus FU-A payloads of up to 8204 bytes) with sendmmsg.
void BM_plain_sendmmsg(benchmark::State& state) {
    Bench bench(static_cast<int>(state.range(0)));
    const std::size_t nFrame = state.range(1) != 0 ? 150'000 : 20'000;
    const std::size_t nRest = nFrame - 5;
    std::vector<std::size_t> sizes;
    for (std::size_t off = 0; off < nRest; off += 8202) sizes.push_back(std::min<std::size_t>(8202, nRest - off) + 2);
    Bytes payload(nFrame, 0x5A);
    std::array<std::uint8_t, 12> hdr{0x80, 96};
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    std::vector<sockaddr_in> dests;
    for (auto port : bench.ports()) dests.push_back(addr_of(kAddr, port));
    const std::size_t nMsgs = sizes.size() * dests.size();
    std::vector<iovec> iov(2 * nMsgs);
    std::vector<mmsghdr> msgs(nMsgs);
    for (std::size_t k = 0, m = 0; k < sizes.size(); ++k) {
        for (auto& d : dests) {
            iov[2 * m] = {hdr.data(), hdr.size()};
            iov[2 * m + 1] = {payload.data(), sizes[k]};
            msgs[m].msg_hdr = {};
            msgs[m].msg_hdr.msg_name = &d;
            msgs[m].msg_hdr.msg_namelen = sizeof(d);
            msgs[m].msg_hdr.msg_iov = &iov[2 * m];
            msgs[m].msg_hdr.msg_iovlen = 2;
            ++m;
        }
    }
    for (auto _ : state) {
        std::size_t nSent = 0;
        while (nSent < nMsgs) {
            const int r = sendmmsg(fd, msgs.data() + nSent, static_cast<unsigned>(nMsgs - nSent), 0);
            if (r <= 0) break;
            nSent += static_cast<std::size_t>(r);
        }
        state.PauseTiming();
        bench.drain();
        state.ResumeTiming();
    }
    close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(nFrame) * state.range(0));
}
BENCHMARK(BM_plain_sendmmsg)->ArgNames({"clients", "key"})->Args({1, 1})->Args({1, 0})->Args({8, 1})->Args({8, 0});

// From the frame feed to the first packet at the receiver; the counters hold the median and
// the 99th percentile in microseconds.
void BM_feed_to_first_packet(benchmark::State& state) {
    Bench bench(1);
    const Bytes key = key_frame(150'000);
    const Bytes p = p_frame(20'000);
    std::uint64_t t = 1'000'000;
    RtspFrame first{static_cast<std::int32_t>(key.size()), RTSP_FRAME_VIDEO, t, key.data()};
    rtsp_send_frame(&first);
    bench.drain();
    std::vector<double> lat;
    std::array<char, 65536> b;
    for (auto _ : state) {
        t += 40'000;
        RtspFrame fr{static_cast<std::int32_t>(p.size()), RTSP_FRAME_VIDEO, t, p.data()};
        const auto t0 = std::chrono::steady_clock::now();
        rtsp_send_frame(&fr);
        pollfd pf{bench.receiver(0), POLLIN, 0};
        poll(&pf, 1, 100);
        recv(bench.receiver(0), b.data(), b.size(), 0);
        lat.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        state.PauseTiming();
        bench.drain();
        state.ResumeTiming();
    }
    std::sort(lat.begin(), lat.end());
    if (!lat.empty()) {
        state.counters["median_us"] = lat[lat.size() / 2];
        state.counters["p99_us"] = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
    }
}
BENCHMARK(BM_feed_to_first_packet)->Iterations(2000);

}  // namespace
