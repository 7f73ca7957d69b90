// The streaming server with real clients on loopback: curl, FFmpeg and GStreamer receive an
// H.264 stream encoded here with libx264 and fed through rtsp_send_frame as the distributor does,
// also when connections that never set up hold every slot.
#include "peer.h"
#include "rtsp_es_parse.h"
#include "rtsp_internal.h"
#include "test_board.h"

#include <gtest/gtest.h>
#include <x264.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A moving picture, 320x240 at 25 frames/s, Annex B, SPS and PPS before every IDR, one IDR a
// second, no SEI (like the co-processor's encoder).
class H264Source {
public:
    H264Source() {
        x264_param_t p;
        x264_param_default_preset(&p, "ultrafast", "zerolatency");
        p.i_width = kWidth;
        p.i_height = kHeight;
        p.i_csp = X264_CSP_I420;
        p.i_fps_num = 25;
        p.i_fps_den = 1;
        p.i_keyint_max = 25;
        p.i_keyint_min = 25;
        p.b_repeat_headers = 1;
        p.b_annexb = 1;
        p.i_threads = 1;
        p.i_log_level = X264_LOG_NONE;
        p.rc.i_rc_method = X264_RC_ABR;
        p.rc.i_bitrate = 600;
        x264_param_apply_profile(&p, "high");
        m_pEnc = x264_encoder_open(&p);
        x264_picture_alloc(&m_pic, X264_CSP_I420, kWidth, kHeight);
    }
    ~H264Source() {
        x264_picture_clean(&m_pic);
        if (m_pEnc != nullptr) x264_encoder_close(m_pEnc);
    }
    H264Source(const H264Source&) = delete;
    H264Source& operator=(const H264Source&) = delete;

    std::vector<std::uint8_t> next() {
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) m_pic.img.plane[0][y * m_pic.img.i_stride[0] + x] =
                static_cast<std::uint8_t>((x + y + m_nFrame * 4) & 0xFF);
        }
        for (int k = 1; k < 3; ++k) {
            for (int y = 0; y < kHeight / 2; ++y)
                std::memset(m_pic.img.plane[k] + y * m_pic.img.i_stride[k], 128 + (m_nFrame % 50) - 25, kWidth / 2);
        }
        m_pic.i_pts = m_nFrame++;
        x264_nal_t* pNals = nullptr;
        int nNals = 0;
        x264_picture_t out;
        std::vector<std::uint8_t> frame;
        if (x264_encoder_encode(m_pEnc, &pNals, &nNals, &m_pic, &out) > 0) {
            for (int i = 0; i < nNals; ++i) {
                if (pNals[i].i_type == NAL_SEI) continue;
                // Every unit behind a four-byte start code, as the co-processor writes them.
                const std::uint8_t* p = pNals[i].p_payload;
                int n = pNals[i].i_payload;
                while (n > 0 && *p == 0) ++p, --n;
                frame.insert(frame.end(), {0, 0, 0});
                frame.insert(frame.end(), p, p + n);
            }
        }
        return frame;
    }

private:
    static constexpr int kWidth = 320;
    static constexpr int kHeight = 240;
    x264_t* m_pEnc = nullptr;
    x264_picture_t m_pic{};
    int m_nFrame = 0;
};

// The server on its own loopback address and port, its thread loop, and a feeder thread that
// plays the distributor at 25 frames/s.
class LiveServer {
public:
    LiveServer(const std::string& szAddr, std::uint16_t nPort) : m_szAddr(szAddr), m_nPort(nPort) {
        m_board.configure("net.address = " + szAddr);
        rtsp_server_init();
        rtsp_clear_stream_header();
        auto key = m_source.next();
        rtsp_save_stream_header(nullptr, key.data(), static_cast<int>(key.size()));
        EXPECT_GT(rtsp_get_stream_header_len(), 0);
        EXPECT_GT(rtsp_server_prepare(nPort), 0);
        rtsp_server_begin_serving();
        m_server = std::thread([this] {
            while (!m_bStop) {
                rtsp_server_poll();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        m_feeder = std::thread([this] {
            const auto t0 = Clock::now();
            const std::uint64_t nBaseUs = 3'000'000;
            for (int n = 1; !m_bStop; ++n) {
                const auto f = m_source.next();
                // Capture times of a camera at 25 frames/s.
                RtspFrame fr{static_cast<std::int32_t>(f.size()), RTSP_FRAME_VIDEO,
                             nBaseUs + static_cast<std::uint64_t>(n) * 40'000u, f.data()};
                rtsp_send_frame(&fr);
                std::this_thread::sleep_until(t0 + std::chrono::milliseconds(40) * n);
            }
        });
    }
    ~LiveServer() {
        m_bStop = true;
        m_feeder.join();
        m_server.join();
        rtsp_server_shutdown();
    }
    std::string url() const { return "rtsp://" + m_szAddr + ":" + std::to_string(m_nPort) + "/rtpvideo1.sdp"; }

private:
    TestBoard m_board;
    std::string m_szAddr;
    std::uint16_t m_nPort;
    H264Source m_source;
    std::atomic<bool> m_bStop{false};
    std::thread m_server;
    std::thread m_feeder;
};

// libcurl, loaded at run time (the curl tool itself can only send OPTIONS over RTSP).
class CurlRtsp {
public:
    CurlRtsp() {
        m_pLib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (m_pLib == nullptr) return;
        m_init = reinterpret_cast<void* (*)()>(dlsym(m_pLib, "curl_easy_init"));
        m_setopt = reinterpret_cast<int (*)(void*, int, ...)>(dlsym(m_pLib, "curl_easy_setopt"));
        m_perform = reinterpret_cast<int (*)(void*)>(dlsym(m_pLib, "curl_easy_perform"));
        m_cleanup = reinterpret_cast<void (*)(void*)>(dlsym(m_pLib, "curl_easy_cleanup"));
        if (m_init && m_setopt && m_perform && m_cleanup) m_pCurl = m_init();
    }
    ~CurlRtsp() {
        if (m_pCurl != nullptr) m_cleanup(m_pCurl);
        if (m_pLib != nullptr) dlclose(m_pLib);
    }
    CurlRtsp(const CurlRtsp&) = delete;
    CurlRtsp& operator=(const CurlRtsp&) = delete;
    bool ok() const { return m_pCurl != nullptr; }

    // One request on the handle's connection; returns the reply (header and body) or "".
    std::string request(long nRequest, const std::string& szUri, const std::string& szTransport = "") {
        m_szReply.clear();
        m_setopt(m_pCurl, kUrl, szUri.c_str());
        m_setopt(m_pCurl, kStreamUri, szUri.c_str());
        m_setopt(m_pCurl, kRtspRequest, nRequest);
        m_setopt(m_pCurl, kTimeout, 10L);
        m_setopt(m_pCurl, kHeaderFunction, &CurlRtsp::collect);
        m_setopt(m_pCurl, kHeaderData, &m_szReply);
        m_setopt(m_pCurl, kWriteFunction, &CurlRtsp::collect);
        m_setopt(m_pCurl, kWriteData, &m_szReply);
        if (!szTransport.empty()) m_setopt(m_pCurl, kTransport, szTransport.c_str());
        return m_perform(m_pCurl) == 0 ? m_szReply : std::string();
    }

    static constexpr long kOptions = 1, kDescribe = 2, kSetup = 4;

private:
    static std::size_t collect(char* p, std::size_t n, std::size_t k, void* pOut) {
        static_cast<std::string*>(pOut)->append(p, n * k);
        return n * k;
    }
    // Option numbers of libcurl's stable ABI.
    static constexpr int kWriteData = 10001, kUrl = 10002, kTimeout = 13, kWriteFunction = 20011,
                         kHeaderData = 10029, kHeaderFunction = 20079, kRtspRequest = 189, kStreamUri = 10191,
                         kTransport = 10192;
    void* m_pLib = nullptr;
    void* m_pCurl = nullptr;
    void* (*m_init)() = nullptr;
    int (*m_setopt)(void*, int, ...) = nullptr;
    int (*m_perform)(void*) = nullptr;
    void (*m_cleanup)(void*) = nullptr;
    std::string m_szReply;
};

std::string normalise(const std::string& s) {
    static const std::regex dates("(Date|Expires|Last-Modified): [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT");
    return std::regex_replace(s, dates, "$1: X");
}

const std::string kServerLine = "Server: Tevik/1.6.8 (Build/480.88; Platform/Linux; Release/Norvo; state/beta; )\r\n";

TEST(RtspClients, CurlOptionsDescribeAndSetupGetTheExactReplies) {
    LiveServer server("127.0.0.31", 8611);
    const RunResult opt = run({"curl", "-s", "-S", "-i", "--max-time", "10", server.url()}, 20);
    ASSERT_EQ(opt.nExit, 0) << opt.szOutput;
    EXPECT_EQ(opt.szOutput, "RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: OPTIONS,DESCRIBE,SETUP,PLAY,TEARDOWN\r\n\r\n");

    // The tool's connection is gone before the next one takes slot 0.
    for (int i = 0; i < 200 && rtsp_get_client_count() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(rtsp_get_client_count(), 0);
    CurlRtsp curl;
    ASSERT_TRUE(curl.ok());
    EXPECT_EQ(curl.request(CurlRtsp::kOptions, server.url()),
              "RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: OPTIONS,DESCRIBE,SETUP,PLAY,TEARDOWN\r\n\r\n");
    const std::string desc = curl.request(CurlRtsp::kDescribe, server.url());
    int w = 0, h = 0;
    const std::string sdp = std::string("v=0\r\no=StreamingServer 3438409855 1110182534000 IN IP4 127.0.0.31\r\n"
                            "s=/rtpvideo1.sdp\r\nu=http:///\r\ne=NONE\r\nc=IN IP4 0.0.0.0\r\nb=AS:16621\r\nt=0 0\r\n"
                            "a=control:*\r\na=range:npt=0-\r\nm=video 0 RTP/AVP 96\r\nb=AS:16621\r\n"
                            "a=rtpmap:96 H264/90000\r\na=control:trackID=65536\r\n") + rtsp_build_fmtp(0, &w, &h) +
                            "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/90000\r\n"
                            "a=fmtp:97 streamtype=5;profile-level-id=1;mode=generic;config=1410;constantDuration=5760\r\n"
                            "a=control:trackID=5168\r\n";
    EXPECT_EQ(normalise(desc), "RTSP/1.0 200 OK\r\n" + kServerLine + "CSeq: 2\r\nLast-Modified: X\r\n"
              "Cache-Control: must-revalidate\r\nContent-Length: " + std::to_string(sdp.size()) +
              "\r\nDate: X\r\nExpires: X\r\nContent-Type: application/sdp\r\nx-Accept-Retransmit: our-retransmit\r\n"
              "x-Accept-Dynamic-Rate: 1\r\nContent-Base: rtsp://127.0.0.31/rtpvideo1.sdp/\r\n\r\n" + sdp);
    EXPECT_NE(desc.find("sprop-parameter-sets="), std::string::npos);

    const std::string setup = curl.request(CurlRtsp::kSetup, server.url() + "/trackID=65536",
                                           "RTP/AVP;unicast;client_port=30500-30501");
    const auto nSession = setup.find("Session: ");
    ASSERT_NE(nSession, std::string::npos) << setup;
    const std::string session = setup.substr(nSession + 9, setup.find("\r\n", nSession) - nSession - 9);
    char szSsrc[16];
    std::snprintf(szSsrc, sizeof(szSsrc), "%08X", rtsp_get_ssrc() & 0xFFFFFFFFu);
    EXPECT_EQ(normalise(setup), "RTSP/1.0 200 OK\r\n" + kServerLine + "CSeq: 3\r\nLast-Modified: X\r\n"
              "Cache-Control: must-revalidate\r\nSession: " + session + "\r\nDate: X\r\nExpires: X\r\n"
              "Transport: RTP/AVP;unicast;source=127.0.0.31;client_port=30500-30501;server_port=5000-5001;ssrc=" +
              szSsrc + "\r\nx-transport-options: late-tolerance=1.400000\r\nx-Retransmit: our-retransmit\r\n"
              "x-Dynamic-Rate: 1;rtt=29\r\n\r\n");
}

TEST(RtspClients, FfmpegDecodesFiveSecondsWithoutErrors) {
    LiveServer server("127.0.0.32", 8612);
    // On one machine the client's first UDP ports would be the server's 5000/5001: keep them apart.
    const RunResult r = run({"ffmpeg", "-hide_banner", "-nostdin", "-rtsp_transport", "udp", "-min_port", "30000",
                             "-max_port", "30999", "-i", server.url(), "-an", "-t", "5", "-f", "null", "-"},
                            60);
    ASSERT_EQ(r.nExit, 0) << r.szOutput;
    EXPECT_GE(ffmpeg_frames(r.szOutput), 120) << r.szOutput;
    EXPECT_NE(r.szOutput.find("Video: h264"), std::string::npos);
    for (const char* sz : {"rror", "non monotonically", "corrupt", "missed", "concealing"})
        EXPECT_EQ(r.szOutput.find(sz), std::string::npos) << sz << "\n" << r.szOutput;
}

TEST(RtspClients, GstreamerReceivesFiveSecondsOfVideo) {
    LiveServer server("127.0.0.33", 8613);
    const auto t0 = Clock::now();
    const RunResult r = run(gst_receive(server.url(), 125, true), 60);
    ASSERT_EQ(r.nExit, 0) << r.szOutput;
    EXPECT_NE(r.szOutput.find("Got EOS from element"), std::string::npos) << r.szOutput;
    EXPECT_EQ(r.szOutput.find("ERROR"), std::string::npos) << r.szOutput;
    EXPECT_EQ(r.szOutput.find("WARNING"), std::string::npos) << r.szOutput;
    // 125 decoded pictures at 25 frames/s take five seconds to arrive.
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(4900));
}

TEST(RtspClients, EightClientsReceiveAndTheNinthIsClosed) {
    LiveServer server("127.0.0.34", 8614);
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 8; ++i) peers.push_back(std::make_unique<Peer>(gst_receive(server.url(), 250, true)));
    const auto tEnd = Clock::now() + std::chrono::seconds(30);
    while (rtsp_get_client_count() < 8 && Clock::now() < tEnd) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(rtsp_get_client_count(), 8);

    rtsp_set_error(0);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8614);
    inet_pton(AF_INET, "127.0.0.34", &a.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char c = 0;
    EXPECT_EQ(recv(fd, &c, 1, 0), 0) << "the ninth connection is closed without a reply";
    close(fd);
    EXPECT_EQ(rtsp_get_error(), RTSP_ERR_TOO_MANY_CLIENTS);
    EXPECT_EQ(rtsp_get_client_count(), 8);

    for (auto& p : peers) {
        const RunResult r = p->wait(60);
        EXPECT_EQ(r.nExit, 0) << r.szOutput;
        EXPECT_NE(r.szOutput.find("Got EOS from element"), std::string::npos) << r.szOutput;
    }
}

// Eight connections that say nothing but OPTIONS every 3 s, on the server's own clock: once they
// have held their slots a few seconds without a SETUP, FFmpeg still gets the stream, and it takes
// exactly one of their slots.
TEST(RtspClients, OptionsOnlyConnectionsCannotKeepAPlayerOut) {
    LiveServer server("127.0.0.35", 8615);
    std::atomic<bool> bStop{false};
    std::atomic<int> nClosed{0};
    std::thread holders([&] {
        std::vector<int> fds;
        for (int i = 0; i < 8; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(8615);
            inet_pton(AF_INET, "127.0.0.35", &a.sin_addr);
            if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
                close(fd);
                continue;
            }
            fds.push_back(fd);
        }
        for (int nCSeq = 1; !bStop; ++nCSeq) {
            const std::string req = "OPTIONS * RTSP/1.0\r\nCSeq: " + std::to_string(nCSeq) + "\r\n\r\n";
            for (int& fd : fds) {
                if (fd >= 0 && send(fd, req.data(), req.size(), MSG_NOSIGNAL) < 0) {
                    close(fd);
                    fd = -1;
                    ++nClosed;
                }
            }
            for (int i = 0; i < 300 && !bStop; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                for (int& fd : fds) {
                    char buf[512];
                    const ssize_t n = fd >= 0 ? recv(fd, buf, sizeof(buf), MSG_DONTWAIT) : -1;
                    if (fd >= 0 && (n == 0 || (n < 0 && errno != EAGAIN))) {
                        close(fd);
                        fd = -1;
                        ++nClosed;
                    }
                }
            }
        }
        for (const int fd : fds) {
            if (fd >= 0) close(fd);
        }
    });
    const auto tEnd = Clock::now() + std::chrono::seconds(30);
    while (rtsp_get_client_count() < 8 && Clock::now() < tEnd) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(rtsp_get_client_count(), 8);
    std::this_thread::sleep_for(std::chrono::seconds(RTSP_SETUP_GRACE_SECS + 1));
    EXPECT_EQ(nClosed.load(), 0) << "OPTIONS keeps them open";

    const RunResult r = run({"ffmpeg", "-hide_banner", "-nostdin", "-rtsp_transport", "udp", "-min_port", "31000",
                             "-max_port", "31999", "-i", server.url(), "-an", "-t", "2", "-f", "null", "-"},
                            60);
    EXPECT_EQ(r.nExit, 0) << r.szOutput;
    EXPECT_GE(ffmpeg_frames(r.szOutput), 40) << r.szOutput;
    // The holder that gave way finds its connection closed within its next round.
    const auto tGone = Clock::now() + std::chrono::seconds(10);
    while (nClosed.load() < 1 && Clock::now() < tGone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    bStop = true;
    holders.join();
    EXPECT_EQ(nClosed.load(), 1);
}

TEST(RtspHold, ServesForManualTrials) {
    const char* sz = std::getenv("RTSP_E2E_HOLD");
    if (sz == nullptr) GTEST_SKIP() << "set RTSP_E2E_HOLD=<seconds> to keep a server running";
    LiveServer server("127.0.0.1", 8557);
    std::printf("serving %s\n", server.url().c_str());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(sz)));
}

}  // namespace
