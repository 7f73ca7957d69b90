// Packetisation as a real receiver sees it: packets captured on a loopback UDP socket.
#include "rtsp_test_util.h"

#include <atomic>
#include <thread>

using namespace rtsptest;

namespace {

constexpr std::uint16_t kPort = 8603;
std::string kBaseFn() { return stream_url(kPort); }
// Every RTP timestamp checked below is counted from this time on a 90 kHz clock: a frame 40,000 µs
// later gives 40,000 / 1000 × 90 = 3600.
constexpr std::uint64_t kT0 = 5'000'000;  // capture time of the first frame, microseconds

class Packetiser : public ::testing::Test {
protected:
    // Sets up video and then audio in one session, then sends PLAY, so that frames reach the two
    // UDP receivers' ports; the audio SETUP reuses the session that the video SETUP returned.
    void SetUp() override {
        server = std::make_unique<ServerFixture>(test_addr(), kPort);
        client = std::make_unique<Client>(test_addr(), kPort);
        auto r = client->exchange(setup_request(kBaseFn() + "/trackID=65536", 1, video.port()));
        ASSERT_TRUE(r && r->find("200 OK") != std::string::npos);
        session = session_of(*r);
        r = client->exchange(setup_request(kBaseFn() + "/trackID=5168", 2, audio.port(), session));
        ASSERT_TRUE(r && r->find("200 OK") != std::string::npos);
        r = client->exchange("PLAY " + kBaseFn() + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + session + "\r\n\r\n");
        ASSERT_TRUE(r && r->find("200 OK") != std::string::npos);
    }
    // Members are destroyed only after TearDown, so the client and the server go before the UDP
    // receivers close.
    void TearDown() override {
        client.reset();
        server.reset();
    }
    std::unique_ptr<ServerFixture> server;
    std::unique_ptr<Client> client;
    UdpReceiver video;
    UdpReceiver audio;
    std::string session;
};

// Rebuilds a NAL unit from a single packet or a run of FU-A fragments.
Bytes reassemble(const std::vector<RtpPacket>& pkts) {
    // A single packet carries the whole NAL unit, header included.
    if (pkts.size() == 1) return pkts[0].payload;
    Bytes nal;
    const std::uint8_t ind = pkts[0].payload[0];
    const std::uint8_t hdr = pkts[0].payload[1];
    // Rebuilds the NAL header from the F and NRI bits of the FU indicator and the type bits of the
    // FU header. For example, indicator 0x5C and header 0x81 give 0x40 | 0x01 = 0x41.
    nal.push_back(static_cast<std::uint8_t>((ind & 0xE0) | (hdr & 0x1F)));
    // Skips the two FU bytes of each fragment and joins the rest in arrival order.
    for (const auto& p : pkts) nal.insert(nal.end(), p.payload.begin() + 2, p.payload.end());
    return nal;
}

TEST_F(Packetiser, KeyFrameWaitTimeStampsAndSequence) {
    // Playing from mid-GOP: nothing goes out before a frame that starts with an SPS.
    send_frame(make_p_frame(500), RTSP_FRAME_VIDEO, kT0 - 40'000);
    EXPECT_TRUE(video.drain(50).empty());

    const Bytes key = make_key_frame(2000);
    // The copy lets the test prove that sending leaves the caller's buffer as it was.
    const Bytes keyCopy = key;
    send_frame(key, RTSP_FRAME_VIDEO, kT0);
    EXPECT_EQ(key, keyCopy) << "the caller's bytes must stay unchanged";
    auto pkts = video.drain();
    ASSERT_EQ(pkts.size(), 1u);
    EXPECT_EQ(pkts[0].nVersion, 2);
    EXPECT_EQ(pkts[0].nPt, 96);
    EXPECT_TRUE(pkts[0].bMarker);
    // The timestamp and the sequence number both start at zero with the first packet that goes
    // out, not with the P frame that was held back.
    EXPECT_EQ(pkts[0].nTs, 0u);
    EXPECT_EQ(pkts[0].nSeq, 0u);
    EXPECT_EQ(pkts[0].nSsrc, rtsp_get_ssrc());
    // One NAL unit of type 7 carrying the PPS and the slice behind their start codes.
    EXPECT_EQ(pkts[0].payload, Bytes(key.begin() + 4, key.end()));

    send_frame(make_p_frame(300), RTSP_FRAME_VIDEO, kT0 + 40'000);
    pkts = video.drain();
    ASSERT_EQ(pkts.size(), 1u);
    EXPECT_EQ(pkts[0].nTs, 3600u);
    EXPECT_EQ(pkts[0].nSeq, 1u);
    // The held-back P frame is not counted, so the count is two.
    EXPECT_EQ(rtsp_get_client(0)->nVideoPackets, 2u);
}

TEST_F(Packetiser, SingleNalAndFuABoundaries) {
    send_frame(make_key_frame(100), RTSP_FRAME_VIDEO, kT0);
    ASSERT_EQ(video.drain().size(), 1u);
    struct Case {
        int nNal;
        std::vector<int> payloads;
    };
    // The cases mark the packetiser's limits: a NAL unit of up to 8180 bytes goes out whole. Above
    // that, its header is dropped and the data goes into FU-A fragments of at most 8202 bytes plus
    // 2. For example, 8181 gives 8180 data bytes, split evenly into 4090 + 2 twice. 8204 gives
    // 8203 data bytes, so 8202 + 2 and 1 + 2. 20000 gives 8204, 8204 and 3595 + 2.
    const Case cases[] = {
        {8180, {8180}},
        {8181, {4092, 4092}},  // would be one fragment with S and E: cut in two
        {8203, {4103, 4103}},
        {8204, {8204, 3}},
        {8300, {8204, 99}},
        {20000, {8204, 8204, 3597}},
    };
    // Sequence 0 went to the key frame, so numbering continues from 1 across all cases and
    // fragments.
    std::uint16_t nSeq = 1;
    std::uint64_t t = kT0;
    for (const auto& c : cases) {
        t += 40'000;
        const Bytes f = make_p_frame(c.nNal);
        send_frame(f, RTSP_FRAME_VIDEO, t);
        const auto pkts = video.drain();
        ASSERT_EQ(pkts.size(), c.payloads.size()) << c.nNal;
        for (std::size_t i = 0; i < pkts.size(); ++i) {
            EXPECT_EQ(static_cast<int>(pkts[i].payload.size()), c.payloads[i]) << c.nNal << " #" << i;
            EXPECT_EQ(pkts[i].nSeq, nSeq++) << c.nNal;
            // Every fragment of a frame carries the frame's timestamp; the first case, at kT0 +
            // 40,000, expects 3600.
            EXPECT_EQ(pkts[i].nTs, static_cast<std::uint32_t>((t - kT0) / 1000 * 90)) << c.nNal;
            EXPECT_EQ(pkts[i].bMarker, i + 1 == pkts.size()) << c.nNal;
            if (pkts.size() > 1) {
                // The FU indicator keeps the NRI of the P-frame header 0x41 and carries type 28,
                // which gives 0x5C.
                EXPECT_EQ(pkts[i].payload[0], (0x41 & 0x60) | 28);
                EXPECT_EQ(pkts[i].payload[1] & 0x1F, 1);
                EXPECT_EQ((pkts[i].payload[1] & 0x80) != 0, i == 0) << "S bit";
                EXPECT_EQ((pkts[i].payload[1] & 0x40) != 0, i + 1 == pkts.size()) << "E bit";
            }
        }
        EXPECT_EQ(reassemble(pkts), Bytes(f.begin() + 4, f.end())) << c.nNal;
    }
}

TEST_F(Packetiser, AudioTimeStampsAndOversizedFrames) {
    Bytes adts(300, 0x55);
    // The first two bytes are an ADTS sync word; the rest is filler.
    adts[0] = 0xFF;
    adts[1] = 0xF1;
    for (int i = 0; i < 5; ++i) send_frame(adts, RTSP_FRAME_AUDIO, kT0 + static_cast<std::uint64_t>(i) * 64'000);
    const auto pkts = audio.drain();
    ASSERT_EQ(pkts.size(), 5u);
    // The fifth frame is 4 × 64,000 µs after the first, and 256,000 / 1000 × 90 gives 23040.
    EXPECT_EQ(pkts[4].nTs, 23040u);
    EXPECT_EQ(pkts[4].nPt, 97);
    EXPECT_TRUE(pkts[4].bMarker);
    EXPECT_EQ(pkts[4].payload, adts);
    EXPECT_EQ(pkts[0].nTs, 0u);
    // Audio never waits for a key frame, and video never reaches the audio port.
    EXPECT_TRUE(video.drain(20).empty());

    const auto nDropped = rtsp_get_dropped_audio();
    // At 1601 bytes the frame is dropped and counted, while 1600 bytes passes, so 1600 is the
    // largest audio frame that is sent.
    send_frame(Bytes(1601, 0x11), RTSP_FRAME_AUDIO, kT0);
    EXPECT_TRUE(audio.drain(50).empty());
    EXPECT_EQ(rtsp_get_dropped_audio(), nDropped + 1);
    send_frame(Bytes(1600, 0x11), RTSP_FRAME_AUDIO, kT0);
    EXPECT_EQ(audio.drain().size(), 1u);
}

TEST_F(Packetiser, RefusedFramesSetTheErrorWord) {
    // The error word keeps its value until it is set, so it is cleared before each refused frame
    // to tie the result to that call.
    rtsp_set_error(0);
    // A zero-length frame with no data reports the same error as an oversized one.
    RtspFrame empty{0, RTSP_FRAME_VIDEO, kT0, nullptr};
    rtsp_send_frame(&empty);
    EXPECT_EQ(rtsp_get_error(), RTSP_ERR_FRAME_TOO_BIG);
    const Bytes big(RTSP_FRAME_MAX + 1, 0);
    RtspFrame huge{static_cast<std::int32_t>(big.size()), RTSP_FRAME_VIDEO, kT0, big.data()};
    rtsp_set_error(0);
    rtsp_send_frame(&huge);
    EXPECT_EQ(rtsp_get_error(), RTSP_ERR_FRAME_TOO_BIG);
    rtsp_set_error(0);
    // Eight bytes with no start code carry no NAL unit.
    send_frame(Bytes{1, 2, 3, 4, 5, 6, 7, 8}, RTSP_FRAME_VIDEO, kT0);
    EXPECT_EQ(rtsp_get_error(), RTSP_ERR_NO_NAL);
    EXPECT_TRUE(video.drain(20).empty());
    // The largest frame is accepted.
    Bytes max(RTSP_FRAME_MAX, 0x22);
    // A start code followed by an SPS header (type 7) makes this frame a key frame, so it is sent.
    max[0] = 0, max[1] = 0, max[2] = 0, max[3] = 1, max[4] = 0x67;
    rtsp_set_error(0);
    send_frame(max, RTSP_FRAME_VIDEO, kT0);
    EXPECT_EQ(rtsp_get_error(), 0);
    EXPECT_GT(video.drain().size(), 200u);
}

// A client whose ports have gone (ICMP port unreachable) while its control connection stays.
TEST_F(Packetiser, ReceiverThatVanishedDoesNotHurtTheSender) {
    send_frame(make_key_frame(100), RTSP_FRAME_VIDEO, kT0);
    ASSERT_EQ(video.drain().size(), 1u);
    // This receiver's port is given to a second client, which then plays video only, and the
    // receiver is closed while that client stays connected.
    auto gone = std::make_unique<UdpReceiver>();
    Client second(test_addr(), kPort);
    auto r = second.exchange(setup_request(kBaseFn() + "/trackID=65536", 1, gone->port()));
    ASSERT_TRUE(r && r->find("200 OK") != std::string::npos);
    r = second.exchange("PLAY " + kBaseFn() + " RTSP/1.0\r\nCSeq: 2\r\nSession: " + session_of(*r) + "\r\n\r\n");
    ASSERT_TRUE(r && r->find("200 OK") != std::string::npos);
    gone.reset();
    std::uint64_t t = kT0;
    for (int i = 0; i < 20; ++i) {
        t += 40'000;
        // Every fifth frame is a key frame, so video keeps flowing to both clients. The test
        // passes only if all 20 audio frames still reach the first client.
        send_frame(i % 5 == 0 ? make_key_frame(9000) : make_p_frame(3000), RTSP_FRAME_VIDEO, t);
        send_frame(Bytes(200, 0x33), RTSP_FRAME_AUDIO, t);
        usleep(2000);
    }
    EXPECT_EQ(audio.drain().size(), 20u);
}

// With no client connected, even an empty frame or one with no NAL unit leaves the error word at
// zero.
TEST(PacketiserIdle, NoConnectionMeansNothingIsExamined) {
    ServerFixture server(test_addr(), static_cast<std::uint16_t>(kPort + 10));
    rtsp_set_error(0);
    RtspFrame empty{0, RTSP_FRAME_VIDEO, kT0, nullptr};
    rtsp_send_frame(&empty);
    send_frame(Bytes{1, 2, 3, 4, 5, 6}, RTSP_FRAME_VIDEO, kT0);
    EXPECT_EQ(rtsp_get_error(), 0);
}

}  // namespace

// The distributor sends on its own thread while the server thread sets up, plays, repeats
// SETUP and releases clients: the sessions it sends on must never be destroyed under it.
TEST(PacketiserThreads, SendingWhileClientsComeAndGo) {
    // Each server fixture here uses its own port, offset from kPort, so it does not clash with the
    // fixture tests.
    ServerFixture server(test_addr(), static_cast<std::uint16_t>(kPort + 20));
    const std::string szBase = stream_url(kPort + 20);
    UdpReceiver video;
    UdpReceiver audio;
    std::atomic<bool> bStop{false};
    std::atomic<int> nSent{0};
    // The feeder sends a video frame (a key frame every fourth loop) and an audio frame each loop.
    // It stores the loop index in nSent so the main thread can wait for sends to happen at chosen
    // points.
    std::thread feeder([&] {
        const Bytes key = make_key_frame(20000);
        const Bytes p = make_p_frame(3000);
        const Bytes adts(200, 0x55);
        std::uint64_t t = kT0;
        for (int n = 0; !bStop; ++n) {
            t += 40'000;
            send_frame(n % 4 == 0 ? key : p, RTSP_FRAME_VIDEO, t);
            send_frame(adts, RTSP_FRAME_AUDIO, t);
            nSent = n;
        }
    });
    // An ASSERT that fails returns from the test early. The Joiner's destructor still stops and
    // joins the feeder, since destroying a joinable std::thread calls std::terminate.
    struct Joiner {
        std::atomic<bool>& bStop;
        std::thread& t;
        ~Joiner() {
            bStop = true;
            t.join();
        }
    } joiner{bStop, feeder};
    for (int nRound = 0; nRound < 30; ++nRound) {
        Client c(test_addr(), static_cast<std::uint16_t>(kPort + 20));
        auto r = c.exchange(setup_request(szBase + "/trackID=65536", 1, video.port()));
        ASSERT_TRUE(r && r->find("200 OK") != std::string::npos);
        const std::string session = session_of(*r);
        r = c.exchange(setup_request(szBase + "/trackID=5168", 2, audio.port(), session));
        ASSERT_TRUE(r && r->find("200 OK") != std::string::npos);
        r = c.exchange("PLAY " + szBase + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + session + "\r\n\r\n");
        ASSERT_TRUE(r && r->find("200 OK") != std::string::npos);
        // Waits until the feeder has finished at least two more loops, so frames are sent while
        // the client plays.
        const int nBefore = nSent;
        while (nSent < nBefore + 2) std::this_thread::yield();
        // After TEARDOWN the client keeps playing; a new SETUP replaces the video session it plays.
        r = c.exchange("TEARDOWN " + szBase + " RTSP/1.0\r\nCSeq: 4\r\nSession: " + session + "\r\n\r\n");
        ASSERT_TRUE(r && r->find("200 OK") != std::string::npos);
        r = c.exchange(setup_request(szBase + "/trackID=65536", 5, video.port(), session));
        ASSERT_TRUE(r && r->find("200 OK") != std::string::npos);
        while (nSent < nBefore + 4) std::this_thread::yield();
        c.close_now();
        // Polls the server until it sees the close and releases the client, with a bound of 100
        // attempts.
        for (int i = 0; i < 100 && rtsp_get_client_count() > 0; ++i) {
            rtsp_server_poll();
            usleep(500);
        }
        ASSERT_EQ(rtsp_get_client_count(), 0);
        // Discards the packets captured in this round so that receive buffers do not build up.
        video.drain(0);
        audio.drain(0);
    }
}
