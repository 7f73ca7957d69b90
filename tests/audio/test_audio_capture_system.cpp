// The running system's USB hot-plug hand-off: doccam on a simulated board, the simulated camera
// and microphone on the USB port. Unplugging (the port power file going to 0) takes both device
// threads through the hand-off with the main loop, and both come back; then an RTSP viewer
// receives the microphone's AAC frames.
#include "doccam_process.h"
#include "plat_fd.h"
#include "test_board.h"
#include "usb_port.h"

#include <arpa/inet.h>
#include <cstdint>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

sockaddr_in addr_of(const std::string& szAddr, std::uint16_t nPort) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(nPort);
    ::inet_pton(AF_INET, szAddr.c_str(), &a.sin_addr);
    return a;
}

// An RTP/RTCP port pair on 127.0.0.1.
struct UdpPair {
    PlatFd rtp{::socket(AF_INET, SOCK_DGRAM, 0)};
    PlatFd rtcp{::socket(AF_INET, SOCK_DGRAM, 0)};
    std::uint16_t nPort = 0;
    explicit UdpPair(std::uint16_t nFirst) {
        for (std::uint16_t p = nFirst; p < nFirst + 400 && nPort == 0; p += 2) {
            const sockaddr_in a = addr_of("127.0.0.1", p);
            const sockaddr_in b = addr_of("127.0.0.1", static_cast<std::uint16_t>(p + 1));
            if (::bind(rtp.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
                ::bind(rtcp.get(), reinterpret_cast<const sockaddr*>(&b), sizeof b) == 0)
                nPort = p;
        }
    }
};

// One request on the RTSP connection and its reply header.
std::string exchange(int fd, const std::string& szRequest) {
    if (::send(fd, szRequest.data(), szRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(szRequest.size()))
        return {};
    std::string r;
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (r.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[2048];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        r.append(buf, static_cast<std::size_t>(n));
    }
    return r;
}

std::string session_of(const std::string& szReply) {
    const auto p = szReply.find("Session: ");
    if (p == std::string::npos) return "";
    const auto e = szReply.find_first_of(";\r", p + 9);
    return szReply.substr(p + 9, e - p - 9);
}

std::string setup(const std::string& szUrl, int nCSeq, std::uint16_t nPort, const std::string& szSession) {
    std::string s = "SETUP " + szUrl + " RTSP/1.0\r\nCSeq: " + std::to_string(nCSeq) +
                    "\r\nTransport: RTP/AVP;unicast;client_port=" + std::to_string(nPort) + "-" +
                    std::to_string(nPort + 1) + "\r\n";
    if (!szSession.empty()) s += "Session: " + szSession + "\r\n";
    return s + "\r\n";
}

} // namespace

TEST(AudioCaptureSystem, UnplugTakesBothSidesThroughTheHandOffAndTheMicrophoneReachesAViewerAgain) {
    TestBoard board;
    DoccamProcess doccam(board.root());
    // Unplugged only once the camera streams (the encoder's first header is printed): while it is
    // not open, the main loop's power check cycles the port itself and would power it again under
    // the unplug.
    ASSERT_TRUE(DoccamProcess::wait_for([&] { return count_in(doccam.console(), "00 00 00 01 67") >= 1; }, 90s))
        << doccam.console();
    std::this_thread::sleep_for(1s);  // the microphone opens behind the camera

    const std::size_t nBeforeUnplug = doccam.console().size();
    board.write(PLAT_USB_POWER_FILE, "0\n");
    // On a loaded machine the camera may not open within the main loop's power check, before the
    // unplug or after it, and the check cycles the port once more: wait for a console in which the
    // last cycle has ended, the camera has opened after its last close and the audio side has
    // caught up with that close.
    std::string c;
    const bool bBack = DoccamProcess::wait_for(
        [&] {
            c = doccam.console();
            const std::string after = c.substr(nBeforeUnplug);
            const std::size_t nCloses = count_in(c, "\r\nUSB VIDEO Disconnect\r\n");
            const std::size_t nLastOpen = c.rfind("v4l to open");
            return count_in(after, "USB REMOVED Start\r\n") >= 1 &&
                   count_in(c, "USB INSERTED Start\r\n") == count_in(c, "USB REMOVED Start\r\n") + 1 &&
                   nLastOpen != std::string::npos && nLastOpen > c.rfind("USB VIDEO Disconnect") &&
                   count_in(after, "Re-Open due to VOpen [" + std::to_string(nCloses) + "/" +
                                       std::to_string(nCloses - 1) + "]\n\r") == 1;
        },
        90s);
    ASSERT_TRUE(bBack) << c;
    const std::string after = c.substr(nBeforeUnplug);
    const auto at = [&after](const char* sz) { return after.find(sz); };
    // The unplug's own cycle: both sides let go and wait before the removal, the insertion ends it.
    EXPECT_LT(at("\r\nUSB AUDIO Disconnect\r\n"), at("USB REMOVED Start"));
    EXPECT_LT(at("\r\nUSB VIDEO Disconnect\r\n"), at("USB REMOVED Start"));
    EXPECT_LT(at("USB REMOVED Start"), at("USB_WAIT end[0]\r\n"));
    EXPECT_LT(at("USB REMOVED Start"), at("USB_WAIT end[1]\r\n"));
    EXPECT_LT(at("USB_WAIT end[0]\r\n"), at("USB INSERTED Start"));
    EXPECT_LT(at("USB_WAIT end[1]\r\n"), at("USB INSERTED Start"));
    EXPECT_EQ('1', board.read(PLAT_USB_POWER_FILE)[0]) << "the main loop powered the port again";
    EXPECT_TRUE(doccam.running());

    // A viewer receives the microphone: one ADTS frame (AAC LC, 16 kHz, mono) per RTP packet on
    // payload type 97, time stamps 5760 apart.
    const std::string szUrl = "rtsp://" + board.address() + ":8557/rtpvideo1.sdp";
    PlatFd conn(::socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in a = addr_of(board.address(), 8557);
    ASSERT_EQ(0, ::connect(conn.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a));
    const auto nBase = static_cast<std::uint16_t>(43000 + (::getpid() % 400) * 40);
    UdpPair video(nBase);
    UdpPair audio(static_cast<std::uint16_t>(nBase + 400));
    ASSERT_NE(0, video.nPort);
    ASSERT_NE(0, audio.nPort);
    std::string r = exchange(conn.get(), setup(szUrl + "/trackID=65536", 1, video.nPort, ""));
    ASSERT_NE(std::string::npos, r.find("200 OK")) << r;
    const std::string szSession = session_of(r);
    r = exchange(conn.get(), setup(szUrl + "/trackID=5168", 2, audio.nPort, szSession));
    ASSERT_NE(std::string::npos, r.find("200 OK")) << r;
    r = exchange(conn.get(), "PLAY " + szUrl + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + szSession + "\r\n\r\n");
    ASSERT_NE(std::string::npos, r.find("200 OK")) << r;

    std::vector<std::uint32_t> stamps;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (stamps.size() < 16 && std::chrono::steady_clock::now() < end) {
        pollfd p{audio.rtp.get(), POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        std::uint8_t buf[4096];
        const ssize_t n = ::recv(audio.rtp.get(), buf, sizeof buf, 0);
        ASSERT_GT(n, 12 + 7);
        EXPECT_EQ(97, buf[1] & 0x7F);
        const std::uint8_t* q = buf + 12;
        EXPECT_EQ(0xFF, q[0]);
        EXPECT_EQ(0xF0, q[1] & 0xF0) << "ADTS sync word";
        EXPECT_EQ(8, (q[2] >> 2) & 0xF) << "16 kHz";
        EXPECT_EQ(1, ((q[2] & 1) << 2) | (q[3] >> 6)) << "mono";
        EXPECT_EQ(n - 12, ((q[3] & 3) << 11) | (q[4] << 3) | (q[5] >> 5)) << "one whole frame";
        stamps.push_back(static_cast<std::uint32_t>(buf[4]) << 24 | static_cast<std::uint32_t>(buf[5]) << 16 |
                         static_cast<std::uint32_t>(buf[6]) << 8 | buf[7]);
    }
    ASSERT_EQ(16u, stamps.size());
    for (std::size_t i = 1; i < stamps.size(); ++i) EXPECT_EQ(5760u, stamps[i] - stamps[i - 1]);
}
