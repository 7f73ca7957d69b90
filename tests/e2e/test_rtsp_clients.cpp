// The streaming server with real clients on loopback: curl, FFmpeg and GStreamer receive an
// H.264 stream encoded here with libx264 and fed through rtsp_send_frame as the distributor does,
// also when connections that never set up hold every slot or a client never reads its replies.
#include "peer.h"
#include "rtsp_es_parse.h"
#include "rtsp_internal.h"
#include "rtsp_state.h"
#include "rtsp_viewer.h"
#include "test_board.h"

#include <gtest/gtest.h>
#include <x264.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dlfcn.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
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
    const std::string szAddr = own_loopback_address("127.66");
    LiveServer server(szAddr, 8611);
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
    const std::string sdp = std::string("v=0\r\no=StreamingServer 3438409855 1110182534000 IN IP4 " + szAddr + "\r\n"
                            "s=/rtpvideo1.sdp\r\nu=http:///\r\ne=NONE\r\nc=IN IP4 0.0.0.0\r\nb=AS:16621\r\nt=0 0\r\n"
                            "a=control:*\r\na=range:npt=0-\r\nm=video 0 RTP/AVP 96\r\nb=AS:16621\r\n"
                            "a=rtpmap:96 H264/90000\r\na=control:trackID=65536\r\n") + rtsp_build_fmtp(0, &w, &h) +
                            "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/90000\r\n"
                            "a=fmtp:97 streamtype=5;profile-level-id=1;mode=generic;config=1410;constantDuration=5760\r\n"
                            "a=control:trackID=5168\r\n";
    EXPECT_EQ(normalise(desc), "RTSP/1.0 200 OK\r\n" + kServerLine + "CSeq: 2\r\nLast-Modified: X\r\n"
              "Cache-Control: must-revalidate\r\nContent-Length: " + std::to_string(sdp.size()) +
              "\r\nDate: X\r\nExpires: X\r\nContent-Type: application/sdp\r\nx-Accept-Retransmit: our-retransmit\r\n"
              "x-Accept-Dynamic-Rate: 1\r\nContent-Base: rtsp://" + szAddr + "/rtpvideo1.sdp/\r\n\r\n" + sdp);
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
              "Transport: RTP/AVP;unicast;source=" + szAddr + ";client_port=30500-30501;server_port=5000-5001;ssrc=" +
              szSsrc + "\r\nx-transport-options: late-tolerance=1.400000\r\nx-Retransmit: our-retransmit\r\n"
              "x-Dynamic-Rate: 1;rtt=29\r\n\r\n");
}

TEST(RtspClients, FfmpegDecodes120PicturesWithoutErrors) {
    const std::string szAddr = own_loopback_address("127.66");
    LiveServer server(szAddr, 8612);
    // On one machine the client's first UDP ports would be the server's 5000/5001: keep them apart.
    const RunResult r = run({"ffmpeg", "-hide_banner", "-nostdin", "-rtsp_transport", "udp", "-min_port", "30000",
                             "-max_port", "30999", "-i", server.url(), "-an", "-frames:v", "120", "-f", "null", "-"},
                            60);
    ASSERT_EQ(r.nExit, 0) << r.szOutput;
    EXPECT_GE(ffmpeg_frames(r.szOutput), 120) << r.szOutput;
    EXPECT_NE(r.szOutput.find("Video: h264"), std::string::npos);
    for (const char* sz : {"rror", "non monotonically", "corrupt", "missed", "concealing"})
        EXPECT_EQ(r.szOutput.find(sz), std::string::npos) << sz << "\n" << r.szOutput;
}

TEST(RtspClients, GstreamerReceivesFiveSecondsOfVideo) {
    const std::string szAddr = own_loopback_address("127.66");
    LiveServer server(szAddr, 8613);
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
    const std::string szAddr = own_loopback_address("127.66");
    LiveServer server(szAddr, 8614);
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
    inet_pton(AF_INET, szAddr.c_str(), &a.sin_addr);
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
    const std::string szAddr = own_loopback_address("127.66");
    LiveServer server(szAddr, 8615);
    std::atomic<bool> bStop{false};
    std::atomic<int> nClosed{0};
    std::thread holders([&] {
        std::vector<int> fds;
        for (int i = 0; i < 8; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(8615);
            inet_pton(AF_INET, szAddr.c_str(), &a.sin_addr);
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
                             "-max_port", "31999", "-i", server.url(), "-an", "-frames:v", "40", "-f", "null", "-"},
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

// A client that pipelines its requests and never reads a reply (it only peeks at what arrived),
// with an RTP/RTCP port pair of its own on 127.0.0.1.
class Pipeliner {
public:
    Pipeliner(const std::string& szAddr, std::uint16_t nPort) {
        const int nOn = 1;
        setsockopt(m_conn.get(), IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof(nOn));
        const sockaddr_in a = rtspview::addr_of(szAddr, nPort);
        m_bConnected = connect(m_conn.get(), reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0;
        for (std::uint16_t p = 33000 + static_cast<std::uint16_t>((getpid() % 1000) * 2); p < 60000 && m_nRtpPort == 0;
             p += 2) {
            m_rtp = std::make_unique<rtspview::Fd>(socket(AF_INET, SOCK_DGRAM, 0));
            m_rtcp = std::make_unique<rtspview::Fd>(socket(AF_INET, SOCK_DGRAM, 0));
            const sockaddr_in ra = rtspview::addr_of("127.0.0.1", p);
            const sockaddr_in rc = rtspview::addr_of("127.0.0.1", static_cast<std::uint16_t>(p + 1));
            if (bind(m_rtp->get(), reinterpret_cast<const sockaddr*>(&ra), sizeof(ra)) == 0 &&
                bind(m_rtcp->get(), reinterpret_cast<const sockaddr*>(&rc), sizeof(rc)) == 0)
                m_nRtpPort = p;
        }
    }
    bool connected() const { return m_bConnected && m_nRtpPort != 0; }
    std::uint16_t rtp_port() const { return m_nRtpPort; }
    // One send: the server takes it in one read of at most 2048 bytes.
    bool send_batch(const std::string& s) {
        return s.size() <= RTSP_BUF_SIZE &&
               send(m_conn.get(), s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
    }
    // Everything that has arrived once at least nBytes have, without reading it.
    std::string peek(std::size_t nBytes) const {
        const auto tEnd = Clock::now() + std::chrono::seconds(10);
        int n = 0;
        while ((ioctl(m_conn.get(), FIONREAD, &n) != 0 || static_cast<std::size_t>(n) < nBytes) && Clock::now() < tEnd)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::string s(static_cast<std::size_t>(n), '\0');
        const ssize_t k = recv(m_conn.get(), s.data(), s.size(), MSG_PEEK);
        s.resize(k > 0 ? static_cast<std::size_t>(k) : 0);
        return s;
    }
    // The RTP time stamp of the next datagram on the client's RTP port, if one comes in time.
    std::optional<std::uint32_t> next_rtp(std::chrono::milliseconds limit) const {
        pollfd p{m_rtp->get(), POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
        std::array<std::uint8_t, 65536> buf{};
        if (recv(m_rtp->get(), buf.data(), buf.size(), 0) < 12) return std::nullopt;
        return static_cast<std::uint32_t>(buf[4]) << 24 | static_cast<std::uint32_t>(buf[5]) << 16 |
               static_cast<std::uint32_t>(buf[6]) << 8 | buf[7];
    }

private:
    rtspview::Fd m_conn{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    bool m_bConnected = false;
    std::unique_ptr<rtspview::Fd> m_rtp, m_rtcp;
    std::uint16_t m_nRtpPort = 0;
};

std::string options_request(int nCSeq) { return "OPTIONS * RTSP/1.0\r\nCSeq: " + std::to_string(nCSeq) + "\r\n\r\n"; }
std::string options_reply(int nCSeq) {
    return "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(nCSeq) +
           "\r\nPublic: OPTIONS,DESCRIBE,SETUP,PLAY,TEARDOWN\r\n\r\n";
}

// Appends 30 OPTIONS requests to a batch, and to the expected text the replies that still find
// room in a reply queue that already holds nQueued bytes; returns how many do.
int add_options(std::string& batch, std::string& expected, int nFirstCSeq, std::size_t nQueued) {
    int nFit = 0;
    for (int n = nFirstCSeq; n < nFirstCSeq + 30; ++n) {
        batch += options_request(n);
        if (nQueued + options_reply(n).size() <= static_cast<std::size_t>(RTSP_BUF_SIZE)) {
            expected += options_reply(n);
            nQueued += options_reply(n).size();
            ++nFit;
        }
    }
    return nFit;
}

bool udp_port_free(const std::string& szAddr, std::uint16_t nPort) {
    const rtspview::Fd fd(socket(AF_INET, SOCK_DGRAM, 0));
    const sockaddr_in a = rtspview::addr_of(szAddr, nPort);
    return bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0;
}

// The video session and playing flag of a slot's client, read as the server thread writes them.
std::pair<bool, bool> client_session_and_playing(int nSlot) {
    std::lock_guard lock(rtsp_state().clientLock);
    const RtspClient& c = *rtsp_get_client(nSlot);
    return {c.pVideoSession != nullptr || c.pAudioSession != nullptr, c.bPlaying != 0};
}

// A client that pipelines requests and never reads its replies: each batch arrives in one read,
// so its replies fill the connection's 2048-byte reply queue before any is written. A SETUP and a
// PLAY that find no room are dropped unanswered and change nothing; the connection stays, and a
// viewer beside it keeps its stream.
TEST(RtspClients, PipelinedSetupAndPlayWithoutRoomForTheirRepliesChangeNothing) {
    using namespace std::chrono_literals;
    const std::string szAddr = own_loopback_address("127.66");
    LiveServer server(szAddr, rtspview::kRtspPort);
    rtspview::Viewer viewer;
    ASSERT_TRUE(viewer.open(szAddr));  // slot 0
    ASSERT_TRUE(viewer.wait_video(10s));
    Pipeliner pipe(szAddr, rtspview::kRtspPort);  // slot 1: video ports 5002-5003
    ASSERT_TRUE(pipe.connected());
    for (int i = 0; i < 500 && rtsp_get_client_count() < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(rtsp_get_client_count(), 2);
    const std::string url = server.url();
    const std::string transport = "Transport: RTP/AVP;unicast;client_port=" + std::to_string(pipe.rtp_port()) + "-" +
                                  std::to_string(pipe.rtp_port() + 1) + "\r\n";

    // OPTIONS until the queue is full, then a SETUP: no reply, no session.
    std::string batch, expected;
    ASSERT_LT(add_options(batch, expected, 1, 0), 30) << "the queue fills";
    batch += "SETUP " + url + "/trackID=65536 RTSP/1.0\r\nCSeq: 100\r\n" + transport + "\r\n";
    ASSERT_TRUE(pipe.send_batch(batch));
    EXPECT_EQ(pipe.peek(expected.size()), expected);
    EXPECT_EQ(client_session_and_playing(1), std::pair(false, false));
    EXPECT_TRUE(udp_port_free(szAddr, 5002) && udp_port_free(szAddr, 5003)) << "no RTP session holds them";
    EXPECT_EQ(rtsp_get_client_count(), 2);

    // A SETUP with room (its session number given), OPTIONS until the queue is full, then a PLAY:
    // the session is open and not playing.
    char szSsrc[16];
    std::snprintf(szSsrc, sizeof(szSsrc), "%08X", rtsp_get_ssrc());
    const std::string date = "Thu, 01 Jan 2026 00:00:00 GMT";  // as long as every date line's
    batch = "SETUP " + url + "/trackID=65536 RTSP/1.0\r\nCSeq: 200\r\n" + transport + "Session: 4242\r\n\r\n";
    std::string expected2 =
        "RTSP/1.0 200 OK\r\n" + kServerLine + "CSeq: 200\r\nLast-Modified: " + date +
        "\r\nCache-Control: must-revalidate\r\nSession: 4242\r\nDate: " + date + "\r\nExpires: " + date +
        "\r\nTransport: RTP/AVP;unicast;source=" + szAddr + ";client_port=" + std::to_string(pipe.rtp_port()) + "-" +
        std::to_string(pipe.rtp_port() + 1) + ";server_port=5002-5003;ssrc=" + szSsrc +
        "\r\nx-transport-options: late-tolerance=1.400000\r\nx-Retransmit: our-retransmit\r\n"
        "x-Dynamic-Rate: 1;rtt=29\r\n\r\n";
    ASSERT_LT(add_options(batch, expected2, 201, expected2.size()), 30) << "the queue fills";
    batch += "PLAY " + url + " RTSP/1.0\r\nCSeq: 300\r\nSession: 4242\r\n\r\n";
    ASSERT_TRUE(pipe.send_batch(batch));
    EXPECT_EQ(normalise(pipe.peek(expected.size() + expected2.size())), normalise(expected + expected2));
    EXPECT_EQ(client_session_and_playing(1), std::pair(true, false));
    EXPECT_FALSE(udp_port_free(szAddr, 5002));
    // Two key frames' time: the viewer gets its video, the pipelining client none.
    int nViewerPackets = 0;
    for (const auto tEnd = Clock::now() + 2500ms; Clock::now() < tEnd;) {
        if (viewer.wait_video(100ms)) ++nViewerPackets;
    }
    EXPECT_GT(nViewerPackets, 0);
    EXPECT_FALSE(pipe.next_rtp(0ms)) << "no RTP for a PLAY that was not answered";

    // The connection was kept: the PLAY sent again is answered and its first packet starts the
    // client's time stamps.
    ASSERT_TRUE(pipe.send_batch("PLAY " + url + " RTSP/1.0\r\nCSeq: 301\r\nSession: 4242\r\n\r\n"));
    const std::string play = "RTSP/1.0 200 OK\r\n" + kServerLine + "CSeq: 301\r\nSession: 4242\r\n"
                             "Range: npt=0.00000-\r\nRTP-Info: url=rtsp://" + szAddr +
                             "/rtpvideo1.sdp/trackID=65536;seq=0;rtptime=0\r\n\r\n";
    EXPECT_EQ(normalise(pipe.peek(expected.size() + expected2.size() + play.size())),
              normalise(expected + expected2 + play));
    EXPECT_EQ(pipe.next_rtp(10s), std::optional<std::uint32_t>(0));
    EXPECT_TRUE(viewer.wait_video(5s));
    EXPECT_EQ(rtsp_get_client_count(), 2);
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
