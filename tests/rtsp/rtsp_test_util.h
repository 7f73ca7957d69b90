// Helpers of the streaming-server tests: synthetic H.264 headers, a server on its own loopback
// address and port, an RTSP client socket, and a UDP receiver for RTP and RTCP.
#pragma once

#include "rtsp_es_parse.h"
#include "rtsp_internal.h"
#include "test_board.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rtsptest {

using Bytes = std::vector<std::uint8_t>;

class BitWriter {
public:
    void bits(std::uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) bit((v >> i) & 1);
    }
    void bit(int b) {
        if (m_nBit == 0) m_aBytes.push_back(0);
        if (b) m_aBytes.back() |= static_cast<std::uint8_t>(0x80 >> m_nBit);
        m_nBit = (m_nBit + 1) & 7;
    }
    void ue(std::uint32_t v) {
        const std::uint32_t x = v + 1;
        int n = 0;
        while ((x >> n) > 1) ++n;
        bits(0, n);
        bits(x, n + 1);
    }
    void se(int v) { ue(v <= 0 ? static_cast<std::uint32_t>(-2 * v) : static_cast<std::uint32_t>(2 * v - 1)); }
    Bytes finish() {  // rbsp_trailing_bits
        bit(1);
        while (m_nBit != 0) bit(0);
        return m_aBytes;
    }

private:
    Bytes m_aBytes;
    int m_nBit = 0;
};

// Inserts emulation-prevention bytes into an RBSP.
inline Bytes escape(const Bytes& rbsp) {
    Bytes out;
    int nZeros = 0;
    for (std::uint8_t b : rbsp) {
        if (nZeros >= 2 && b <= 3) {
            out.push_back(3);
            nZeros = 0;
        }
        out.push_back(b);
        nZeros = b == 0 ? nZeros + 1 : 0;
    }
    return out;
}

// An SPS NAL unit (header byte 0x67 included) for a picture of the given macroblocks.
inline Bytes make_sps(int nProfile, int nLevel, int nWidthMbs, int nHeightMbs, int nFrameNumBits = 0) {
    BitWriter w;
    w.bits(static_cast<std::uint32_t>(nProfile), 8);
    w.bits(0, 8);
    w.bits(static_cast<std::uint32_t>(nLevel), 8);
    w.ue(0);  // seq_parameter_set_id
    if (nProfile == 100) {
        w.ue(1);  // chroma_format_idc
        w.ue(0);
        w.ue(0);
        w.bit(0);
        w.bit(0);  // no scaling matrix
    }
    w.ue(static_cast<std::uint32_t>(nFrameNumBits));  // log2_max_frame_num_minus4
    w.ue(0);                                         // pic_order_cnt_type
    w.ue(0);                                         // log2_max_pic_order_cnt_lsb_minus4
    w.ue(1);                                         // max_num_ref_frames
    w.bit(0);
    w.ue(static_cast<std::uint32_t>(nWidthMbs - 1));
    w.ue(static_cast<std::uint32_t>(nHeightMbs - 1));
    w.bit(1);  // frame_mbs_only_flag
    w.bit(1);  // direct_8x8_inference_flag
    w.bit(0);  // frame_cropping_flag
    w.bit(0);  // vui_parameters_present_flag
    Bytes nal{0x67};
    const Bytes rbsp = escape(w.finish());
    nal.insert(nal.end(), rbsp.begin(), rbsp.end());
    return nal;
}

inline const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};

inline void append_nal(Bytes& out, const Bytes& nal) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), nal.begin(), nal.end());
}

// SPS, PPS and an IDR slice of nSliceLen bytes (header 0x65 included), each behind 00 00 00 01.
inline Bytes make_key_frame(int nSliceLen, const Bytes& sps = make_sps(100, 42, 120, 68)) {
    Bytes f;
    append_nal(f, sps);
    append_nal(f, kPps);
    Bytes slice(static_cast<std::size_t>(nSliceLen), 0xAB);
    slice[0] = 0x65;
    append_nal(f, slice);
    return f;
}

// A P frame: one NAL unit of nNalLen bytes (header 0x41 included).
inline Bytes make_p_frame(int nNalLen) {
    Bytes nal(static_cast<std::size_t>(nNalLen));
    for (std::size_t i = 0; i < nal.size(); ++i) nal[i] = static_cast<std::uint8_t>(0x10 + i % 200);
    nal[0] = 0x41;
    Bytes f;
    append_nal(f, nal);
    return f;
}

inline void send_frame(const Bytes& f, std::uint32_t nKind, std::uint64_t nTimeUs) {
    RtspFrame fr{static_cast<std::int32_t>(f.size()), nKind, nTimeUs, f.data()};
    rtsp_send_frame(&fr);
}

// A loopback address of the running test's own (derived from its name and the process), so that
// test cases run in parallel, in one test run or in runs side by side, never share the server's
// listening or RTP ports.
inline std::string test_addr() { return own_loopback_address("127.77"); }

// The stream's URL on the running test's server.
inline std::string stream_url(std::uint16_t nPort) {
    return "rtsp://" + test_addr() + ":" + std::to_string(nPort) + "/rtpvideo1.sdp";
}

// A test clock the liveness rule reads.
inline std::int64_t g_nFakeNow = 1000;
inline std::int64_t fake_clock() { return g_nFakeNow; }

// The server on its own loopback address and port, driven pass by pass from the test.
class ServerFixture {
public:
    ServerFixture(const std::string& szAddr, std::uint16_t nPort) : m_szAddr(szAddr), m_nPort(nPort) {
        m_board.configure("net.address = " + szAddr);
        rtsp_server_init();
        rtsp_clear_stream_header();
        const Bytes key = make_key_frame(100);
        rtsp_save_stream_header(nullptr, key.data(), static_cast<int>(key.size()));
        m_nListenFd = rtsp_server_prepare(nPort);
        rtsp_server_begin_serving();
    }
    ~ServerFixture() {
        rtsp_server_shutdown();
        rtsp_set_clock(nullptr);
    }
    const std::string& addr() const { return m_szAddr; }
    std::uint16_t port() const { return m_nPort; }
    int listen_fd() const { return m_nListenFd; }
    const TestBoard& board() const { return m_board; }

private:
    TestBoard m_board;
    std::string m_szAddr;
    std::uint16_t m_nPort;
    int m_nListenFd = -1;
};

inline sockaddr_in make_addr(const std::string& szAddr, std::uint16_t nPort) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(nPort);
    inet_pton(AF_INET, szAddr.c_str(), &a.sin_addr);
    return a;
}

// An RTSP client connection; every wait pumps the server.
class Client {
public:
    Client(const std::string& szAddr, std::uint16_t nPort) {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in a = make_addr(szAddr, nPort);
        m_bConnected = connect(m_fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0;
    }
    ~Client() { close_now(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    bool connected() const { return m_bConnected; }
    int fd() const { return m_fd; }
    void close_now() {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }
    void send_raw(const std::string& s) { ASSERT_EQ(::send(m_fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size())); }

    // Reads one reply (header to the first blank line, then Content-Length bytes).
    std::optional<std::string> read_reply(int nTimeoutMs = 2000) {
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
        while (std::chrono::steady_clock::now() < tEnd) {
            if (auto r = take_reply()) return r;
            pump();
            if (m_bClosed) return take_reply();
        }
        return std::nullopt;
    }
    std::optional<std::string> exchange(const std::string& s, int nTimeoutMs = 2000) {
        send_raw(s);
        return read_reply(nTimeoutMs);
    }
    // Pumps the server until the peer closes the connection or the time runs out.
    bool wait_closed(int nTimeoutMs = 1000) {
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
        while (!m_bClosed && std::chrono::steady_clock::now() < tEnd) pump();
        return m_bClosed;
    }
    const std::string& pending() const { return m_szPending; }

private:
    // One server pass, then up to 5 ms for bytes from the server.
    void pump() {
        rtsp_server_poll();
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, 5) > 0) {
            char buf[4096];
            const ssize_t n = ::recv(m_fd, buf, sizeof(buf), 0);
            if (n <= 0) m_bClosed = true;
            else m_szPending.append(buf, static_cast<std::size_t>(n));
        }
    }
    std::optional<std::string> take_reply() {
        const auto nEnd = m_szPending.find("\n\r\n");
        if (nEnd == std::string::npos) return std::nullopt;
        std::size_t nTotal = nEnd + 3;
        const auto nCl = m_szPending.find("Content-Length: ");
        if (nCl != std::string::npos && nCl < nEnd) nTotal += std::stoul(m_szPending.substr(nCl + 16));
        if (m_szPending.size() < nTotal) return std::nullopt;
        std::string r = m_szPending.substr(0, nTotal);
        m_szPending.erase(0, nTotal);
        return r;
    }
    int m_fd = -1;
    bool m_bConnected = false;
    bool m_bClosed = false;
    std::string m_szPending;
};

struct RtpPacket {
    int nVersion;
    bool bMarker;
    int nPt;
    std::uint16_t nSeq;
    std::uint32_t nTs;
    std::uint32_t nSsrc;
    Bytes payload;
};

// A UDP socket pair (RTP on an even port, RTCP on the next) on 127.0.0.1.
class UdpReceiver {
public:
    UdpReceiver() {
        for (std::uint16_t p = 41000 + static_cast<std::uint16_t>((getpid() % 500) * 20); p < 65000; p += 2) {
            if (open_at(p)) return;
        }
    }
    ~UdpReceiver() {
        if (m_rtp >= 0) close(m_rtp);
        if (m_rtcp >= 0) close(m_rtcp);
    }
    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;
    std::uint16_t port() const { return m_nPort; }
    std::optional<RtpPacket> next(int nTimeoutMs = 200) {
        pollfd p{m_rtp, POLLIN, 0};
        if (poll(&p, 1, nTimeoutMs) <= 0) return std::nullopt;
        std::vector<std::uint8_t> buf(65536);
        const ssize_t n = recv(m_rtp, buf.data(), buf.size(), 0);
        if (n < 12) return std::nullopt;
        RtpPacket r{};
        r.nVersion = buf[0] >> 6;
        r.bMarker = (buf[1] & 0x80) != 0;
        r.nPt = buf[1] & 0x7F;
        r.nSeq = static_cast<std::uint16_t>(buf[2] << 8 | buf[3]);
        r.nTs = static_cast<std::uint32_t>(buf[4]) << 24 | static_cast<std::uint32_t>(buf[5]) << 16 |
                static_cast<std::uint32_t>(buf[6]) << 8 | buf[7];
        r.nSsrc = static_cast<std::uint32_t>(buf[8]) << 24 | static_cast<std::uint32_t>(buf[9]) << 16 |
                  static_cast<std::uint32_t>(buf[10]) << 8 | buf[11];
        const int nCsrc = buf[0] & 0x0F;
        r.payload.assign(buf.begin() + 12 + 4 * nCsrc, buf.begin() + n);
        return r;
    }
    std::vector<RtpPacket> drain(int nTimeoutMs = 100) {
        std::vector<RtpPacket> v;
        while (auto p = next(nTimeoutMs)) v.push_back(*p);
        return v;
    }
    // Sends an RTCP receiver report with one report block from the RTCP port to (addr, port).
    void send_receiver_report(const std::string& szAddr, std::uint16_t nPort, std::uint32_t nMediaSsrc) {
        std::array<std::uint8_t, 32> rr{};
        rr[0] = 0x81;
        rr[1] = 201;
        rr[3] = 7;
        rr[4] = 0x12;
        rr[5] = 0x34;
        rr[6] = 0x56;
        rr[7] = 0x78;
        rr[8] = static_cast<std::uint8_t>(nMediaSsrc >> 24);
        rr[9] = static_cast<std::uint8_t>(nMediaSsrc >> 16);
        rr[10] = static_cast<std::uint8_t>(nMediaSsrc >> 8);
        rr[11] = static_cast<std::uint8_t>(nMediaSsrc);
        const sockaddr_in a = make_addr(szAddr, nPort);
        sendto(m_rtcp, rr.data(), rr.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
    }

private:
    bool open_at(std::uint16_t p) {
        const int a = socket(AF_INET, SOCK_DGRAM, 0);
        const int b = socket(AF_INET, SOCK_DGRAM, 0);
        const sockaddr_in sa = make_addr("127.0.0.1", p);
        const sockaddr_in sb = make_addr("127.0.0.1", static_cast<std::uint16_t>(p + 1));
        if (bind(a, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0 &&
            bind(b, reinterpret_cast<const sockaddr*>(&sb), sizeof(sb)) == 0) {
            const int nBuf = 4 << 20;
            setsockopt(a, SOL_SOCKET, SO_RCVBUF, &nBuf, sizeof(nBuf));
            m_rtp = a;
            m_rtcp = b;
            m_nPort = p;
            return true;
        }
        close(a);
        close(b);
        return false;
    }
    int m_rtp = -1;
    int m_rtcp = -1;
    std::uint16_t m_nPort = 0;
};

inline std::string setup_request(const std::string& szUrl, int nCSeq, std::uint16_t nClientPort,
                                 const std::string& szSession = "") {
    std::string s = "SETUP " + szUrl + " RTSP/1.0\r\nCSeq: " + std::to_string(nCSeq) +
                    "\r\nTransport: RTP/AVP;unicast;client_port=" + std::to_string(nClientPort) + "-" +
                    std::to_string(nClientPort + 1) + "\r\n";
    if (!szSession.empty()) s += "Session: " + szSession + "\r\n";
    return s + "\r\n";
}

inline std::string session_of(const std::string& szReply) {
    const auto p = szReply.find("Session: ");
    if (p == std::string::npos) return "";
    return szReply.substr(p + 9, szReply.find("\r\n", p) - p - 9);
}

}  // namespace rtsptest
