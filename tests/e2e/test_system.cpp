// The whole system as a person runs it: doccam on a simulated board, the simulated camera's
// pictures through the co-processor, the ring and the distributor to real players over RTSP.
#include "doccam_process.h"
#include "live_board.h"
#include "peer.h"
#include "rtsp_viewer.h"
#include "test_board.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;

TEST(System, CameraPicturesReachFfmpegAndGstreamerAsH264) {
    LiveBoard live(2);
    ASSERT_TRUE(live.ready()) << live.doccam().console();
    auto kit = coproc_status(live.board());
    EXPECT_EQ(kit["display_width"], 1920);
    EXPECT_EQ(kit["faults"], 0);
    EXPECT_EQ(kit["bit_rate"], 5000000);

    // On one machine the client's first UDP ports would be the server's 5000/5001: keep them apart.
    // FFmpeg cannot read the device's AAC packets (ADTS frames behind mode=generic), so it sets up
    // the video track only. It decodes a count of pictures, not a time: a loaded machine drops
    // some of the camera's pictures on the way.
    const RunResult ff = run({"ffmpeg", "-hide_banner", "-nostdin", "-rtsp_transport", "udp", "-min_port", "32000",
                              "-max_port", "32999", "-allowed_media_types", "video", "-i", live.url(), "-frames:v",
                              "120", "-f", "null", "-"},
                             90);
    ASSERT_EQ(ff.nExit, 0) << ff.szOutput;
    EXPECT_NE(ff.szOutput.find("Video: h264"), std::string::npos) << ff.szOutput;
    EXPECT_NE(ff.szOutput.find("1920x1080"), std::string::npos) << ff.szOutput;
    EXPECT_GE(ffmpeg_frames(ff.szOutput), 120) << ff.szOutput;
    for (const char* sz : {"rror", "corrupt", "concealing", "missing picture"})
        EXPECT_EQ(ff.szOutput.find(sz), std::string::npos) << sz << "\n" << ff.szOutput;

    const RunResult gst = run(gst_receive(live.url(), 150, true), 90);
    ASSERT_EQ(gst.nExit, 0) << gst.szOutput;
    EXPECT_NE(gst.szOutput.find("Got EOS from element"), std::string::npos) << gst.szOutput;
    EXPECT_EQ(gst.szOutput.find("ERROR"), std::string::npos) << gst.szOutput;

    kit = coproc_status(live.board());
    EXPECT_EQ(kit["faults"], 0);
    EXPECT_EQ(kit["bad_frames"], 0);
    EXPECT_TRUE(live.doccam().running());
}

TEST(System, EightViewersLowerTheBitRateAndANinthIsClosed) {
    LiveBoard live(7);  // 640x480 keeps eight receivers light
    ASSERT_TRUE(live.ready()) << live.doccam().console();
    EXPECT_EQ(coproc_status(live.board())["bit_rate"], 5000000);

    // Six of the eight are plain socket viewers, which stay for as long as the test needs them;
    // two are GStreamer players, each ending after 200 pictures.
    std::vector<std::unique_ptr<rtspview::Viewer>> viewers;
    for (int i = 0; i < 6; ++i) {
        viewers.push_back(std::make_unique<rtspview::Viewer>());
        ASSERT_TRUE(viewers.back()->open(live.board().address())) << "viewer " << i;
    }
    std::vector<std::unique_ptr<Peer>> players;
    for (int i = 0; i < 2; ++i) players.push_back(std::make_unique<Peer>(gst_receive(live.url(), 200, false)));
    // The viewers' waits keep them alive.
    const auto fewest_packets = [&] {
        std::uint64_t n = UINT64_MAX;
        for (auto& v : viewers) n = std::min(n, v->video_packets());
        return n;
    };
    // A connection still setting up would give its slot to the ninth.
    EXPECT_TRUE(DoccamProcess::wait_for(
        [&] {
            fewest_packets();
            return std::all_of(players.begin(), players.end(), [](const auto& p) {
                return p->output().find("Sent PLAY request") != std::string::npos;
            });
        },
        60s));
    EXPECT_TRUE(DoccamProcess::wait_for(
        [&] {
            fewest_packets();
            return coproc_status(live.board())["bit_rate"] == 1500000;
        },
        30s))
        << "the encoder follows eight viewers: " << coproc_status(live.board())["bit_rate"];

    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kRtspPort);
    ::inet_pton(AF_INET, live.board().address().c_str(), &a.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c = 0;
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0) << "the ninth connection is closed without a reply";
    ::close(fd);

    EXPECT_TRUE(DoccamProcess::wait_for([&] { return fewest_packets() >= 100; }, 60s))
        << "every viewer receives video: " << fewest_packets();
    for (auto& p : players) {
        const RunResult r = p->wait(90);
        EXPECT_EQ(r.nExit, 0) << r.szOutput;
        EXPECT_NE(r.szOutput.find("Got EOS from element"), std::string::npos) << r.szOutput;
    }
    viewers.clear();
    EXPECT_TRUE(DoccamProcess::wait_for([&] { return coproc_status(live.board())["bit_rate"] == 5000000; }, 30s))
        << "and back up when they are gone";
}

TEST(System, UnpluggedCameraComesBackAndVideoFlowsAgain) {
    LiveBoard live(7);
    ASSERT_TRUE(live.ready()) << live.doccam().console();
    // The camera head loses its power, as when it is pulled out: both USB sides go, the main loop
    // powers the port down and up, and both come back. On a loaded machine the main loop's power
    // check may cycle the port once more while the camera is slow to open, before or after.
    const std::size_t nRemovedBefore = count_in(live.doccam().console(), "USB REMOVED Finished");
    live.board().write("/sys/devices/platform/leds-norvo/leds/usb_pwr/default_on_off", "0\n");
    ASSERT_TRUE(DoccamProcess::wait_for(
        [&] {
            const std::string c = live.doccam().console();
            const std::size_t nRemoved = count_in(c, "USB REMOVED Finished");
            return nRemoved > nRemovedBefore && count_in(c, "USB INSERTED Finished") == nRemoved + 1;
        },
        60s))
        << live.doccam().console();
    const long nBefore = coproc_status(live.board())["frames_encoded"];
    EXPECT_TRUE(DoccamProcess::wait_for(
        [&] { return coproc_status(live.board())["frames_encoded"] > nBefore + 30; }, 30s))
        << live.doccam().console();
    EXPECT_EQ(coproc_status(live.board())["faults"], 0);
}
