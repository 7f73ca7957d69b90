// A plain-socket RTSP viewer of the video track (no GStreamer): it stays connected, keeps itself
// alive with an RTCP receiver report every two seconds, tells when video packets arrive and counts
// them. Used by the hot-plug test and its benchmark and by the eight-viewer system test. Header
// only, without the test framework.
#pragma once

#include "plat_fd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace rtspview {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline constexpr std::uint16_t kRtspPort = 8557;
inline constexpr int kVideoPt = 96;

using Fd = PlatFd;

inline sockaddr_in addr_of(const std::string& szAddr, std::uint16_t nPort) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(nPort);
    ::inet_pton(AF_INET, szAddr.c_str(), &a.sin_addr);
    return a;
}

inline std::string exchange(int fd, const std::string& szRequest) {
    if (::send(fd, szRequest.data(), szRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(szRequest.size())) return {};
    std::string r;
    const auto end = Clock::now() + 5s;
    while (Clock::now() < end) {
        const auto nHead = r.find("\r\n\r\n");
        if (nHead != std::string::npos) {
            const auto p = r.find("Content-Length: ");
            const std::size_t nBody = p != std::string::npos && p < nHead ? std::stoul(r.substr(p + 16)) : 0;
            if (r.size() >= nHead + 4 + nBody) return r;
        }
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 100) <= 0) continue;
        std::array<char, 4096> buf{};
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        r.append(buf.data(), static_cast<std::size_t>(n));
    }
    return r;
}

// An RTSP viewer of the video track that stays connected, and keeps itself alive with an RTCP
// receiver report every two seconds.
class Viewer {
public:
    bool open(const std::string& szAddr) {
        m_szAddr = szAddr;
        const sockaddr_in a = addr_of(szAddr, kRtspPort);
        for (int i = 0; i < 100; ++i) {
            m_conn = std::make_unique<Fd>(::socket(AF_INET, SOCK_STREAM, 0));
            if (::connect(m_conn->get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) break;
            std::this_thread::sleep_for(100ms);
        }
        for (std::uint16_t p = 46000 + static_cast<std::uint16_t>((::getpid() % 400) * 2); p < 60000 && m_nPort == 0;
             p += 2) {
            m_rtp = std::make_unique<Fd>(::socket(AF_INET, SOCK_DGRAM, 0));
            m_rtcp = std::make_unique<Fd>(::socket(AF_INET, SOCK_DGRAM, 0));
            const sockaddr_in ra = addr_of("127.0.0.1", p);
            const sockaddr_in rc = addr_of("127.0.0.1", static_cast<std::uint16_t>(p + 1));
            if (::bind(m_rtp->get(), reinterpret_cast<const sockaddr*>(&ra), sizeof ra) == 0 &&
                ::bind(m_rtcp->get(), reinterpret_cast<const sockaddr*>(&rc), sizeof rc) == 0)
                m_nPort = p;
        }
        const std::string url = "rtsp://" + szAddr + ":" + std::to_string(kRtspPort) + "/rtpvideo1.sdp";
        std::string r = exchange(m_conn->get(), "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n");
        if (r.find(" 200 ") == std::string::npos) return false;
        r = exchange(m_conn->get(), "SETUP " + url + "/trackID=65536 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP;unicast;"
                                    "client_port=" + std::to_string(m_nPort) + "-" + std::to_string(m_nPort + 1) + "\r\n\r\n");
        const auto p = r.find("Session: ");
        if (p == std::string::npos) return false;
        const std::string session = r.substr(p + 9, r.find("\r\n", p) - p - 9);
        // The reports go to this session's own RTCP port: an earlier attempt may hold a slot.
        if (const auto q = r.find("server_port="); q != std::string::npos) {
            const auto dash = r.find('-', q);
            if (dash != std::string::npos) m_nServerRtcpPort = static_cast<std::uint16_t>(std::atoi(r.c_str() + dash + 1));
        }
        r = exchange(m_conn->get(), "PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + session + "\r\n\r\n");
        return r.find(" 200 ") != std::string::npos;
    }
    // Waits for a video RTP packet, sending receiver reports meanwhile; true when one came.
    bool wait_video(std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            keep_alive();
            if (read_packet(50) == Packet::Video) return true;
        }
        return false;
    }
    // Drops what has arrived until nothing comes for the given quiet time (or the limit passes).
    bool drain_until_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        auto last = Clock::now();
        while (Clock::now() < end) {
            keep_alive();
            if (read_packet(20) != Packet::None) {
                last = Clock::now();
            } else if (Clock::now() - last >= quiet) {
                return true;
            }
        }
        return false;
    }
    // Takes what has arrived without waiting and keeps the session alive; the video packets
    // received since the PLAY.
    std::uint64_t video_packets() {
        keep_alive();
        while (read_packet(0) != Packet::None) {
        }
        return m_nVideoPackets;
    }

    // Sends the receiver report when one is due; a caller that waits on something else calls it
    // meanwhile, or the server ends the session.
    void keep_alive() {
        if (Clock::now() - m_tLastReport < 2s) return;
        m_tLastReport = Clock::now();
        std::array<std::uint8_t, 32> rr{0x81, 201, 0, 7, 0x12, 0x34, 0x56, 0x78};
        for (int i = 0; i < 4; ++i) rr[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(m_nSsrc >> (24 - 8 * i));
        const sockaddr_in a = addr_of(m_szAddr, m_nServerRtcpPort);
        ::sendto(m_rtcp->get(), rr.data(), rr.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    }

private:
    enum class Packet { None, Video, Other };
    // One RTP packet, waiting up to the given time for it.
    Packet read_packet(int nTimeoutMs) {
        pollfd pfd{m_rtp->get(), POLLIN, 0};
        if (::poll(&pfd, 1, nTimeoutMs) <= 0) return Packet::None;
        std::array<std::uint8_t, 65536> buf{};
        const ssize_t n = ::recv(m_rtp->get(), buf.data(), buf.size(), 0);
        if (n <= 12 || (buf[1] & 0x7F) != kVideoPt) return n < 0 ? Packet::None : Packet::Other;
        m_nSsrc = static_cast<std::uint32_t>(buf[8]) << 24 | static_cast<std::uint32_t>(buf[9]) << 16 |
                  static_cast<std::uint32_t>(buf[10]) << 8 | buf[11];
        ++m_nVideoPackets;
        return Packet::Video;
    }

    std::string m_szAddr;
    std::unique_ptr<Fd> m_conn, m_rtp, m_rtcp;
    std::uint16_t m_nPort = 0;
    std::uint16_t m_nServerRtcpPort = 5001;  // slot 0's video RTCP port until the SETUP says
    std::uint32_t m_nSsrc = 0;
    std::uint64_t m_nVideoPackets = 0;
    Clock::time_point m_tLastReport{};
};

}  // namespace rtspview
