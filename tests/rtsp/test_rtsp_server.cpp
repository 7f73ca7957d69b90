// Connection slots, the ninth connection, per-slot server ports, the liveness rule with an
// injected clock, and closing on peer close, overflow and bad bytes.
#include "rtsp_test_util.h"

#include <algorithm>

using namespace rtsptest;

namespace {

constexpr std::uint16_t kPort = 8602;
std::string kBaseFn() { return stream_url(kPort); }

void pump(int nPasses = 5) {
    for (int i = 0; i < nPasses; ++i) {
        rtsp_server_poll();
        usleep(1000);
    }
}

class Server : public ::testing::Test {
protected:
    ServerFixture server{test_addr(), kPort};
};

TEST_F(Server, ListensOnTheBoardAddressOnly) {
    sockaddr_in a{};
    socklen_t n = sizeof(a);
    ASSERT_EQ(getsockname(server.listen_fd(), reinterpret_cast<sockaddr*>(&a), &n), 0);
    char sz[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a.sin_addr, sz, sizeof(sz));
    EXPECT_EQ(std::string(sz), test_addr());
    EXPECT_EQ(ntohs(a.sin_port), kPort);
    Client other("127.0.0.1", kPort);
    EXPECT_FALSE(other.connected());
}

TEST_F(Server, EightSlotsAndTheNinthIsClosedAtOnce) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<Client>(test_addr(), kPort));
        pump(2);
    }
    EXPECT_EQ(rtsp_get_client_count(), 8);
    EXPECT_EQ(rtsp_find_free_conn(rtsp_get_conns()), RTSP_NO_SLOT);
    rtsp_set_error(0);
    Client ninth(test_addr(), kPort);
    ASSERT_TRUE(ninth.connected());
    EXPECT_TRUE(ninth.wait_closed());
    EXPECT_EQ(ninth.pending(), "");
    EXPECT_EQ(rtsp_get_error(), RTSP_ERR_TOO_MANY_CLIENTS);
    EXPECT_EQ(rtsp_get_client_count(), 8);
    // The eight keep working.
    for (auto& c : clients) {
        auto r = c->exchange("OPTIONS * RTSP/1.0\r\nCSeq: 9\r\n\r\n");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->substr(0, 15), "RTSP/1.0 200 OK");
    }
    // A peer that closes is released in the next pass and its slot is reused.
    clients[5]->close_now();
    pump();
    EXPECT_EQ(rtsp_get_client_count(), 7);
    EXPECT_EQ(rtsp_find_free_conn(rtsp_get_conns()), 5);
    Client again(test_addr(), kPort);
    pump();
    EXPECT_EQ(rtsp_get_client_count(), 8);
    EXPECT_GT(rtsp_get_conns()[5].nFd, 2);
}

TEST_F(Server, SetupForSlotThreeShowsItsPorts) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<Client>(test_addr(), kPort));
        pump(2);
    }
    Client& c = *clients[3];
    auto r = c.exchange(setup_request(kBaseFn() + "/trackID=65536", 1, 47100));
    ASSERT_TRUE(r);
    EXPECT_NE(r->find(";server_port=5006-5007;"), std::string::npos) << *r;
    r = c.exchange(setup_request(kBaseFn() + "/trackID=5168", 2, 47102, session_of(*r)));
    ASSERT_TRUE(r);
    EXPECT_NE(r->find(";server_port=7006-7007;"), std::string::npos) << *r;
    // Every client shows the process-wide SSRC.
    auto r0 = clients[0]->exchange(setup_request(kBaseFn() + "/trackID=65536", 1, 47104));
    char sz[32];
    std::snprintf(sz, sizeof(sz), ";ssrc=%08X\r\n", rtsp_get_ssrc());
    EXPECT_NE(r->find(sz), std::string::npos);
    EXPECT_NE(r0->find(sz), std::string::npos);
    EXPECT_NE(r0->find(";server_port=5000-5001;"), std::string::npos);
}

TEST_F(Server, PortThatCannotBeBoundGets500) {
    // Someone else holds slot 0's video ports on the board address.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in a = make_addr(test_addr(), 5000);
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)), 0);
    Client c(test_addr(), kPort);
    auto r = c.exchange(setup_request(kBaseFn() + "/trackID=65536", 1, 47100));
    close(fd);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "RTSP/1.0 500 Internal Server Error\nCSeq: 1\n\r\n");
    EXPECT_EQ(rtsp_get_client(0)->pVideoSession, nullptr);
    EXPECT_EQ(rtsp_get_conns()[0].nState, RTSP_STATE_INIT);
}

TEST_F(Server, OverflowAndNulCloseTheConnection) {
    Client c(test_addr(), kPort);
    pump();
    c.send_raw("OPTIONS * RTSP/1.0\r\nX-Pad: " + std::string(2100, 'a'));
    EXPECT_TRUE(c.wait_closed());
    pump();
    EXPECT_EQ(rtsp_get_client_count(), 0);

    Client d(test_addr(), kPort);
    pump();
    d.send_raw(std::string("OPTIONS * RTSP/1.0\r\nCSeq: 1\0\r\n\r\n", 32));
    EXPECT_TRUE(d.wait_closed());

    // A message with an invalid Content-Length can never complete: closed at once, its slot free.
    Client e(test_addr(), kPort);
    pump();
    ASSERT_EQ(rtsp_get_client_count(), 1);
    testing::internal::CaptureStdout();
    e.send_raw("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nContent-Length: x\r\n\r\n");
    EXPECT_TRUE(e.wait_closed());
    EXPECT_EQ(e.pending(), "");
    EXPECT_EQ(count_in(testing::internal::GetCapturedStdout(),
                       "RTSP_full_msg_rcvd(): Invalid ContentLength encountered in message.\n"), 1u);
    pump();
    EXPECT_EQ(rtsp_get_client_count(), 0);
}

// The liveness rule on a clock the test moves.
class Liveness : public Server {
protected:
    void SetUp() override {
        g_nFakeNow = 10'000;
        rtsp_set_clock(fake_clock);
    }
};

TEST_F(Liveness, IdleConnectionIsReleasedAfterTwentySeconds) {
    Client c(test_addr(), kPort);
    pump();
    ASSERT_EQ(rtsp_get_client_count(), 1);
    g_nFakeNow += 20;
    pump();
    EXPECT_EQ(rtsp_get_client_count(), 1) << "20 s is not yet more than 20 s";
    testing::internal::CaptureStdout();
    g_nFakeNow += 1;
    pump();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Session [0] is not alive, release it.\r\n");
    EXPECT_EQ(rtsp_get_client_count(), 0);
    EXPECT_TRUE(c.wait_closed());
}

TEST_F(Liveness, OptionsEveryFifteenSecondsKeepsItOpen) {
    Client c(test_addr(), kPort);
    pump();
    for (int i = 0; i < 4; ++i) {
        g_nFakeNow += 15;
        ASSERT_TRUE(c.exchange("OPTIONS * RTSP/1.0\r\nCSeq: " + std::to_string(i + 1) + "\r\n\r\n"));
    }
    EXPECT_EQ(rtsp_get_client_count(), 1);
}

// Once set up, only RTCP from the client keeps the connection: an OPTIONS is answered but does
// not count as a sign of life.
TEST_F(Liveness, OptionsAfterSetupIsNoSignOfLife) {
    for (const bool bPlay : {false, true}) {
        UdpReceiver rx;
        Client c(test_addr(), kPort);
        auto r = c.exchange(setup_request(kBaseFn() + "/trackID=65536", 1, rx.port()));
        ASSERT_TRUE(r);
        if (bPlay) {
            r = c.exchange("PLAY " + kBaseFn() + " RTSP/1.0\r\nCSeq: 2\r\nSession: " + session_of(*r) + "\r\n\r\n");
            ASSERT_TRUE(r);
            ASSERT_EQ(rtsp_get_conns()[0].nState, RTSP_STATE_PLAYING);
        }
        testing::internal::CaptureStdout();
        g_nFakeNow += 15;
        r = c.exchange("OPTIONS * RTSP/1.0\r\nCSeq: 3\r\n\r\n");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->substr(0, 15), "RTSP/1.0 200 OK");
        g_nFakeNow += 6;
        pump();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Session [0] is not alive, release it.\r\n") << bPlay;
        EXPECT_EQ(rtsp_get_client_count(), 0) << bPlay;
    }
}

TEST_F(Liveness, ClockGoingBackCountsAsSilence) {
    Client c(test_addr(), kPort);
    pump();
    g_nFakeNow -= 1;
    testing::internal::CaptureStdout();
    pump();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(rtsp_get_client_count(), 0);
}

TEST_F(Liveness, ReceiverReportsKeepAPlayingClientAlive) {
    UdpReceiver rx;
    Client c(test_addr(), kPort);
    auto r = c.exchange(setup_request(kBaseFn() + "/trackID=65536", 1, rx.port()));
    ASSERT_TRUE(r);
    r = c.exchange("PLAY " + kBaseFn() + " RTSP/1.0\r\nCSeq: 2\r\nSession: " + session_of(*r) + "\r\n\r\n");
    ASSERT_TRUE(r);
    std::uint64_t t = 1'000'000;
    send_frame(make_key_frame(200), RTSP_FRAME_VIDEO, t);
    for (int i = 0; i < 3; ++i) {
        rx.send_receiver_report(test_addr(), 5001, rtsp_get_ssrc());
        usleep(20'000);
        // The session reads RTCP while it sends.
        t += 40'000;
        send_frame(make_p_frame(100), RTSP_FRAME_VIDEO, t);
        g_nFakeNow += 21;
        pump();
        ASSERT_EQ(rtsp_get_client_count(), 1) << "round " << i;
    }
    EXPECT_GE(rx.drain().size(), 4u);
    // Reports stop: released at the next check.
    testing::internal::CaptureStdout();
    send_frame(make_p_frame(100), RTSP_FRAME_VIDEO, t + 40'000);
    g_nFakeNow += 21;
    pump();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Session [0] is not alive, release it.\r\n");
    EXPECT_EQ(rtsp_get_client_count(), 0);
    EXPECT_EQ(rtsp_get_client(0)->pVideoSession, nullptr);
}

// Eight connections that never send a request must not keep every viewer out: with all slots
// taken, a new connection takes the slot of the earliest connected one that has no SETUP.
TEST_F(Liveness, IdleConnectionsGiveTheirSlotToANewViewer) {
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 8; ++i) {
        g_nFakeNow = i == 0 ? 9'999 : 10'000;  // the first one has been connected longest
        idle.push_back(std::make_unique<Client>(test_addr(), kPort));
        pump(2);
    }
    ASSERT_EQ(rtsp_get_client_count(), 8);

    // Not connected long enough: the ninth is closed as before.
    g_nFakeNow = 9'999 + RTSP_SETUP_GRACE_SECS - 1;
    rtsp_set_error(0);
    Client early(test_addr(), kPort);
    EXPECT_TRUE(early.wait_closed());
    EXPECT_EQ(rtsp_get_error(), RTSP_ERR_TOO_MANY_CLIENTS);

    g_nFakeNow = 10'000 + RTSP_SETUP_GRACE_SECS;
    rtsp_set_error(0);
    testing::internal::CaptureStdout();
    Client viewer(test_addr(), kPort);
    auto r = viewer.exchange("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Session [0] is not alive, release it.\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->substr(0, 15), "RTSP/1.0 200 OK");
    EXPECT_EQ(rtsp_get_error(), 0);
    EXPECT_EQ(rtsp_get_client_count(), 8);
    EXPECT_TRUE(idle[0]->wait_closed()) << "the earliest connected gave way";

    // Connections that have set up a session keep the twenty-second rule.
    for (int i = 1; i < 8; ++i) {
        auto s = idle[static_cast<std::size_t>(i)]->exchange(
            setup_request(kBaseFn() + "/trackID=65536", 1, static_cast<std::uint16_t>(47200 + 2 * i)));
        ASSERT_TRUE(s);
        ASSERT_EQ(s->substr(0, 15), "RTSP/1.0 200 OK") << *s;
    }
    viewer.exchange(setup_request(kBaseFn() + "/trackID=65536", 2, 47240));
    g_nFakeNow += RTSP_SETUP_GRACE_SECS;
    Client tenth(test_addr(), kPort);
    EXPECT_TRUE(tenth.wait_closed());
    EXPECT_EQ(rtsp_get_error(), RTSP_ERR_TOO_MANY_CLIENTS);
}

// Eight connections that say OPTIONS every 3 s are answered every time and keep their slots
// against the twenty-second rule, yet cannot keep a viewer out: one that has not set up within a
// few seconds of its connect gives way, however lively it is.
TEST_F(Liveness, OptionsOnlyConnectionsGiveWayToANewViewer) {
    std::vector<std::unique_ptr<Client>> holders;
    for (int i = 0; i < 8; ++i) {
        holders.push_back(std::make_unique<Client>(test_addr(), kPort));
        pump(2);
    }
    ASSERT_EQ(rtsp_get_client_count(), 8);
    const std::string describe = "DESCRIBE " + kBaseFn() + " RTSP/1.0\r\nCSeq: 2\r\n\r\n";
    std::vector<bool> admitted;
    std::vector<int> holdersOpen;
    std::vector<bool> gone(holders.size(), false);
    testing::internal::CaptureStdout();
    for (int nSecs = 0; nSecs <= 12; nSecs += 3) {
        for (std::size_t i = 0; i < holders.size(); ++i) {
            if (gone[i]) continue;
            const auto r = holders[i]->exchange("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n");
            gone[i] = !r || !r->starts_with("RTSP/1.0 200 OK");
        }
        holdersOpen.push_back(static_cast<int>(std::count(gone.begin(), gone.end(), false)));
        // A newcomer that asks for the stream and leaves.
        Client newcomer(test_addr(), kPort);
        const auto r = newcomer.exchange(describe);
        admitted.push_back(r && r->starts_with("RTSP/1.0 200 OK"));
        newcomer.close_now();
        pump();
        g_nFakeNow += 3;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    // Within the first seconds the eight keep their slots; then the earliest connected holder gives
    // way once, and its slot stays free for the next newcomer.
    EXPECT_EQ((std::vector<bool>{false, false, true, true, true}), admitted);
    EXPECT_EQ((std::vector<int>{8, 8, 8, 7, 7}), holdersOpen);
    EXPECT_EQ(out, "Session [0] is not alive, release it.\r\n");
    EXPECT_TRUE(gone[0]);
}

// The RTSP port held by another program at start: the error is printed once, and the server
// takes the port as soon as it frees (tried once a second) and says so once.
TEST(ServerPort, TakenAtStartThenServedOnceItFrees) {
    const std::string szAddr = test_addr();
    TestBoard board;
    board.configure("net.address = " + szAddr);
    const int blocker = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in a = make_addr(szAddr, kPort);
    ASSERT_EQ(bind(blocker, reinterpret_cast<const sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(blocker, 1), 0);

    g_nFakeNow = 20'000;
    rtsp_set_clock(fake_clock);
    rtsp_server_init();
    rtsp_clear_stream_header();
    const Bytes key = make_key_frame(100);
    rtsp_save_stream_header(nullptr, key.data(), static_cast<int>(key.size()));
    testing::internal::CaptureStderr();
    EXPECT_EQ(rtsp_server_prepare(kPort), -1);
    rtsp_server_begin_serving();
    for (int i = 0; i < 5; ++i) {
        ++g_nFakeNow;
        pump(3);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_in(err, "bind() error in tcp_listen"), 1u) << err;
    EXPECT_EQ(rtsp_get_error(), RTSP_ERR_BIND);

    close(blocker);
    testing::internal::CaptureStdout();
    pump(3);  // the same second: not tried again yet
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    testing::internal::CaptureStdout();
    ++g_nFakeNow;
    pump(3);
    ++g_nFakeNow;
    pump(3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "RTSP socket open on port " + std::to_string(kPort) + "\r\n");
    Client c(szAddr, kPort);
    ASSERT_TRUE(c.connected());
    auto r = c.exchange("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->substr(0, 15), "RTSP/1.0 200 OK");
    EXPECT_EQ(rtsp_get_error(), RTSP_ERR_BIND) << "the error word keeps what happened";
    rtsp_server_shutdown();
    rtsp_set_clock(nullptr);
}

// A board address the machine cannot bind, hand-written in the board's configuration: one report
// with the real cause, whatever errno held before, and none from the retries.
TEST(ServerPort, AnAddressItCannotBindIsReportedOnceWithItsCause) {
    for (const char* szAddr : {"999.1.1.1", "text", "127.0.0.093", "192.0.2.1"}) {
        TestBoard board;
        board.configure(std::string("net.address = ") + szAddr);
        g_nFakeNow = 30'000;
        rtsp_set_clock(fake_clock);
        rtsp_server_init();
        testing::internal::CaptureStderr();
        errno = 0;
        EXPECT_EQ(rtsp_server_prepare(kPort), -1) << szAddr;
        for (int i = 0; i < 3; ++i) {
            ++g_nFakeNow;
            pump(2);
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, "bind() error in tcp_listen: Cannot assign requested address\n") << szAddr;
        EXPECT_EQ(rtsp_get_error(), RTSP_ERR_BIND) << szAddr;
        rtsp_server_shutdown();
        rtsp_set_clock(nullptr);
    }
}

}  // namespace
