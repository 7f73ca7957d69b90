// Message framing, request parsing, the state machine and the exact reply texts.
#include "rtsp_test_util.h"

#include <functional>
#include <regex>
#include <tuple>

using namespace rtsptest;

namespace {

constexpr std::uint16_t kPort = 8601;
// The stream URL on kPort, used as the request URL and as the base for track URLs.
std::string kBaseFn() { return stream_url(kPort); }
// The Server header carried by the 200 replies to DESCRIBE, SETUP, PLAY and TEARDOWN, compared
// byte for byte.
const std::string kServer = "Server: Tevik/1.6.8 (Build/480.88; Platform/Linux; Release/Norvo; state/beta; )\r\n";

// Replaces the value of a Date, Expires or Last-Modified header in RFC 1123 form with X, so
// replies that hold the current time still compare exactly.
std::string normalise(const std::string& s) {
    static const std::regex dates("(Date|Expires|Last-Modified): [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT");
    return std::regex_replace(s, dates, "$1: X");
}

// The status code is the three characters after "RTSP/1.0 ", at offsets 9 to 11. A reply of 12
// characters or fewer gives -1.
int status_of(const std::string& s) { return s.size() > 12 ? std::stoi(s.substr(9, 3)) : -1; }

// A connection record driven without a socket.
class Framing : public ::testing::Test {
protected:
    // Resets the server and initialises slot 0 with no socket (-1), so only the request and reply
    // buffers are exercised.
    void SetUp() override {
        rtsp_server_init();
        conn = &rtsp_get_conns()[0];
        rtsp_init_conn(conn, -1);
    }
    // Appends s to the request buffer as a read would, then runs the message loop. The caller
    // keeps the total within the buffer.
    int feed(const std::string& s) {
        std::memcpy(conn->szRequest.data() + conn->nRequestLen, s.data(), s.size());
        conn->nRequestLen += static_cast<int>(s.size());
        return rtsp_handle_input(conn);
    }
    // Returns the queued replies and empties the queue, so each check sees only what the last feed
    // produced.
    std::string take() {
        std::string r(conn->szReply.data(), static_cast<std::size_t>(conn->nReplyLen));
        conn->nReplyLen = 0;
        conn->szReply[0] = '\0';
        return r;
    }
    RtspConn* conn = nullptr;
};

// The OPTIONS reply for CSeq 2 uses CR LF line ends, unlike the error replies below, which use
// bare LF.
const std::string kOptionsReply =
    "RTSP/1.0 200 OK\r\nCSeq: 2\r\nPublic: OPTIONS,DESCRIBE,SETUP,PLAY,TEARDOWN\r\n\r\n";

TEST_F(Framing, TerminatorSplitOverReadsIsHandledOnItsLastByte) {
    EXPECT_EQ(feed("OPTIONS rtsp://h/rtpvideo1.sdp RTSP/1.0\r\nCSeq: 2\r\n\r"), 0);
    // CR LF CR already holds three terminators: the header ends there.
    EXPECT_EQ(take(), kOptionsReply);
    // The LF that completes CR LF CR LF arrives alone after the request was answered, and it
    // produces nothing.
    EXPECT_EQ(feed("\n"), 0);
    EXPECT_EQ(take(), "");
    // This time the terminator arrives over three reads. Only the last read completes it and gets
    // the reply; the path does not change the OPTIONS answer.
    EXPECT_EQ(feed("OPTIONS rtsp://h/x.sdp RTSP/1.0\r\nCSeq: 2\r"), 0);
    EXPECT_EQ(take(), "");
    EXPECT_EQ(feed("\n"), 0);
    EXPECT_EQ(take(), "");
    EXPECT_EQ(feed("\r\n"), 0);
    EXPECT_EQ(take(), kOptionsReply);
    EXPECT_EQ(conn->nRequestLen, 0);
}

TEST_F(Framing, TwoRequestsInOneReadAreBothAnswered) {
    EXPECT_EQ(feed("OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\nOPTIONS * RTSP/1.0\r\nCSeq: 3\r\n\r\n"), 0);
    EXPECT_EQ(take(), kOptionsReply + "RTSP/1.0 200 OK\r\nCSeq: 3\r\nPublic: OPTIONS,DESCRIBE,SETUP,PLAY,TEARDOWN\r\n\r\n");
    // Both requests are consumed, and the emptied buffer starts with a NUL.
    EXPECT_EQ(conn->nRequestLen, 0);
    EXPECT_EQ(conn->szRequest[0], '\0');
}

TEST_F(Framing, ClientResponseIsConsumedWithoutReply) {
    // A message starting with RTSP/1.0 is taken as the client's own response and dropped.
    EXPECT_EQ(feed("RTSP/1.0 200 OK\r\nCSeq: 5\r\n\r\n"), 0);
    EXPECT_EQ(take(), "");
    EXPECT_EQ(conn->nRequestLen, 0);
}

TEST_F(Framing, ContentLengthBody) {
    // The header announces 5 body bytes but only "ab" has arrived, so nothing is answered until
    // "cde" completes the body.
    EXPECT_EQ(feed("SET_PARAMETER * RTSP/1.0\r\nCSeq: 7\r\nContent-Length: 5\r\n\r\nab"), 0);
    EXPECT_EQ(take(), "");
    EXPECT_EQ(feed("cde"), 0);
    // SET_PARAMETER gets 501. Error replies end their lines with bare LF and finish with LF CR LF.
    EXPECT_EQ(take(), "RTSP/1.0 501 Not Implemented\nCSeq: 7\nAccept: OPTIONS, DESCRIBE, SETUP, TEARDOWN\n\r\n");
    EXPECT_EQ(conn->nRequestLen, 0);
}

TEST_F(Framing, InvalidContentLengthStallsWithoutReply) {
    for (const char* sz : {"Content-Length: abc", "Content-Length: 99999999999", "content-length: 4096"}) {
        // SetUp() runs again for each case so a stalled request does not linger in the buffer for
        // the next one.
        SetUp();
        // A non-numeric length, an overflowing length, and 4096 given under a lower-case header
        // name each return -1 and queue no reply.
        EXPECT_EQ(feed(std::string("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n") + sz + "\r\n\r\n"), -1) << sz;
        EXPECT_EQ(take(), "");
    }
}

TEST_F(Framing, NulInsideHeaderAsksForClose) {
    // The explicit length 31 keeps the NUL byte, which would otherwise end the literal. -2 asks
    // the caller to close.
    EXPECT_EQ(feed(std::string("OPTIONS * RTSP/1.0\r\nCS\0eq: 1\r\n\r\n", 31)), -2);
    EXPECT_EQ(take(), "");
}

TEST_F(Framing, UrlParser) {
    char host[256], path[256];
    std::uint16_t port = 0;
    // Host, port and the path after the first slash are split apart, and the path keeps its track
    // suffix.
    ASSERT_EQ(rtsp_parse_url("rtsp://192.168.1.1:8557/rtpvideo1.sdp/trackID=65536", host, &port, path), 1);
    EXPECT_STREQ(host, "192.168.1.1");
    EXPECT_EQ(port, 8557);
    EXPECT_STREQ(path, "rtpvideo1.sdp/trackID=65536");
    ASSERT_EQ(rtsp_parse_url("rtsp://10.0.0.1/rtpvideo1.sdp", host, &port, path), 1);
    EXPECT_STREQ(host, "10.0.0.1");
    // With no port in the URL, the server's own port is filled in.
    EXPECT_EQ(port, rtsp_get_port());
    EXPECT_STREQ(path, "rtpvideo1.sdp");
    // A bare path is accepted with an empty host.
    ASSERT_EQ(rtsp_parse_url("rtpvideo1.sdp", host, &port, path), 1);
    EXPECT_STREQ(host, "");
    EXPECT_STREQ(path, "rtpvideo1.sdp");
    // A scheme with nothing after it, or with an empty host, gives 0.
    EXPECT_EQ(rtsp_parse_url("rtsp://", host, &port, path), 0);
    EXPECT_EQ(rtsp_parse_url("rtsp:///x", host, &port, path), 0);
}

// Error replies, each byte for byte (connection in INIT, nothing set up).
TEST_F(Framing, ErrorRepliesExactBytes) {
    struct Case {
        const char* szRequest;
        const char* szReply;
    };
    // Order matters, because the connection remembers the last CSeq it read, and a request whose
    // CSeq is not read is answered with that earlier value. "CSeq:13" without a space is not read,
    // so the reply says 12. The request line lacking RTSP/1.0 fails before its CSeq is read, so
    // the reply says 14.
    const Case cases[] = {
        {"PAUSE rtsp://h/rtpvideo1.sdp RTSP/1.0\r\nCSeq: 4\r\n\r\n",
         "RTSP/1.0 455 Method Not Valid In This State\nCSeq: 4\nAccept: OPTIONS, DESCRIBE, SETUP, TEARDOWN\n\r\n"},
        {"PLAY rtsp://h/rtpvideo1.sdp RTSP/1.0\r\nCSeq: 5\r\n\r\n",
         "RTSP/1.0 455 Method Not Valid In This State\nCSeq: 5\nAccept: OPTIONS, DESCRIBE, SETUP, TEARDOWN\n\r\n"},
        {"GET_PARAMETER rtsp://h/rtpvideo1.sdp RTSP/1.0\r\nCSeq: 6\r\n\r\n", "RTSP/1.0 400 Bad Request\nCSeq: 6\n\r\n"},
        {"GET_PARAMETERS rtsp://h/rtpvideo1.sdp RTSP/1.0\r\nCSeq: 7\r\n\r\n",
         "RTSP/1.0 501 Not Implemented\nCSeq: 7\nAccept: OPTIONS, DESCRIBE, SETUP, TEARDOWN\n\r\n"},
        {"DESCRIBE rtsp://h/rtpvideo2.sdp RTSP/1.0\r\nCSeq: 8\r\n\r\n", "RTSP/1.0 400 Bad Request\nCSeq: 8\n\r\n"},
        {"DESCRIBE rtsp://h/rtpvideo1.sdp RTSP/1.0\r\nCSeq: 9\r\nAccept: text/html\r\n\r\n",
         "RTSP/1.0 551 Option not supported\nCSeq: 9\n\r\n"},
        {"DESCRIBE rtsp://h/rtpvideo1.sdp RTSP/1.0\r\nCSeq: 10\r\nRequire: x\r\n\r\n",
         "RTSP/1.0 551 Option not supported\nCSeq: 10\n\r\n"},
        {"DESCRIBE rtsp://h/../rtpvideo1.sdp RTSP/1.0\r\nCSeq: 11\r\n\r\n", "RTSP/1.0 403 Forbidden\nCSeq: 11\n\r\n"},
        {"DESCRIBE rtsp://h/rtpvideo1 RTSP/1.0\r\nCSeq: 12\r\n\r\n", "RTSP/1.0 415 Unsupported Media Type\nCSeq: 12\n\r\n"},
        {"OPTIONS * RTSP/1.0\r\nCSeq:13\r\n\r\n", "RTSP/1.0 400 Bad Request\nCSeq: 12\n\r\n"},
        {"OPTIONS * RTSP/1.0\r\nCSeq: 14\r\nSession:77\r\n\r\n", "RTSP/1.0 454 Session Not Found\nCSeq: 14\n\r\n"},
        {"OPTIONS *\r\nCSeq: 15\r\n\r\n", "RTSP/1.0 400 Bad Request\nCSeq: 14\n\r\n"},
        {"FOO * RTSP/1.0\r\nCSeq: 16\r\n\r\n", "RTSP/1.0 400 Bad Request\nCSeq: 16\n\r\n"},
        {"TEARDOWN rtsp://h/rtpvideo1.sdp RTSP/1.0\r\nCSeq: 17\r\nSession: 5\r\n\r\n",
         "RTSP/1.0 454 Session Not Found\nCSeq: 17\n\r\n"},
    };
    for (const auto& c : cases) {
        feed(c.szRequest);
        EXPECT_EQ(take(), c.szReply) << c.szRequest;
        EXPECT_EQ(conn->nState, RTSP_STATE_INIT) << c.szRequest;
    }
}

// Request transcripts of three real clients' styles, over TCP.
class Transcript : public ::testing::Test {
protected:
    // Each test gets its own server on kPort, created before the test body runs and torn down
    // after it.
    ServerFixture server{test_addr(), kPort};
};

TEST_F(Transcript, FfmpegStyleWithAcceptBeforeCSeq) {
    Client c(test_addr(), kPort);
    ASSERT_TRUE(c.connected());
    auto r = c.exchange("OPTIONS " + kBaseFn() + " RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: Lavf59.27.100\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: OPTIONS,DESCRIBE,SETUP,PLAY,TEARDOWN\r\n\r\n");

    // Accept comes before CSeq here, and the reply must not depend on header order.
    r = c.exchange("DESCRIBE " + kBaseFn() + " RTSP/1.0\r\nAccept: application/sdp\r\nCSeq: 2\r\nUser-Agent: Lavf59.27.100\r\n\r\n");
    ASSERT_TRUE(r);
    int w = 0, h = 0;
    // The expected SDP embeds whatever fmtp line the currently kept stream header produces, and
    // Content-Length is the SDP's byte count.
    const std::string fmtp = rtsp_build_fmtp(0, &w, &h);
    const std::string sdp = std::string("v=0\r\no=StreamingServer 3438409855 1110182534000 IN IP4 ") + test_addr() +
                            "\r\ns=/rtpvideo1.sdp\r\nu=http:///\r\ne=NONE\r\nc=IN IP4 0.0.0.0\r\nb=AS:16621\r\nt=0 0\r\n"
                            "a=control:*\r\na=range:npt=0-\r\nm=video 0 RTP/AVP 96\r\nb=AS:16621\r\n"
                            "a=rtpmap:96 H264/90000\r\na=control:trackID=65536\r\n" +
                            fmtp +
                            "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/90000\r\n"
                            "a=fmtp:97 streamtype=5;profile-level-id=1;mode=generic;config=1410;constantDuration=5760\r\n"
                            "a=control:trackID=5168\r\n";
    EXPECT_EQ(normalise(*r), "RTSP/1.0 200 OK\r\n" + kServer + "CSeq: 2\r\nLast-Modified: X\r\n"
                             "Cache-Control: must-revalidate\r\nContent-Length: " + std::to_string(sdp.size()) +
                             "\r\nDate: X\r\nExpires: X\r\nContent-Type: application/sdp\r\n"
                             "x-Accept-Retransmit: our-retransmit\r\nx-Accept-Dynamic-Rate: 1\r\n"
                             "Content-Base: rtsp://" + test_addr() + "/rtpvideo1.sdp/\r\n\r\n" + sdp);

    r = c.exchange("SETUP rtsp://" + test_addr() + "/rtpvideo1.sdp/trackID=65536 RTSP/1.0\r\n"
                   "Transport: RTP/AVP/UDP;unicast;client_port=47000-47001\r\nCSeq: 3\r\nUser-Agent: Lavf59.27.100\r\n\r\n");
    ASSERT_TRUE(r);
    const std::string session = session_of(*r);
    char szSsrc[16];
    // The Transport reply prints the SSRC as eight upper-case hex digits.
    std::snprintf(szSsrc, sizeof(szSsrc), "%08X", rtsp_get_ssrc());
    // Video is served from ports 5000-5001.
    EXPECT_EQ(normalise(*r), "RTSP/1.0 200 OK\r\n" + kServer + "CSeq: 3\r\nLast-Modified: X\r\n"
                             "Cache-Control: must-revalidate\r\nSession: " + session + "\r\nDate: X\r\nExpires: X\r\n"
                             "Transport: RTP/AVP;unicast;source=" + test_addr() + ";client_port=47000-47001;"
                             "server_port=5000-5001;ssrc=" + szSsrc + "\r\n"
                             "x-transport-options: late-tolerance=1.400000\r\nx-Retransmit: our-retransmit\r\n"
                             "x-Dynamic-Rate: 1;rtt=29\r\n\r\n");
    EXPECT_GE(std::stoi(session), 1);
    EXPECT_LE(std::stoi(session), 214747);

    r = c.exchange("PLAY rtsp://" + test_addr() + "/rtpvideo1.sdp/ RTSP/1.0\r\nRange: npt=0.000-\r\nCSeq: 4\r\n"
                   "User-Agent: Lavf59.27.100\r\nSession: " + session + "\r\n\r\n");
    ASSERT_TRUE(r);
    // The PLAY URL ends in a slash, so RTP-Info joins it to the track with a double slash. seq and
    // rtptime both start at 0.
    EXPECT_EQ(*r, "RTSP/1.0 200 OK\r\n" + kServer + "CSeq: 4\r\nSession: " + session +
                      "\r\nRange: npt=0.00000-\r\nRTP-Info: url=rtsp://" + test_addr() +
                      "/rtpvideo1.sdp//trackID=65536;seq=0;rtptime=0\r\n\r\n");
    // PLAY moves the connection to PLAYING and sets bPlaying in client slot 0.
    EXPECT_EQ(rtsp_get_conns()[0].nState, RTSP_STATE_PLAYING);
    EXPECT_EQ(rtsp_get_client(0)->bPlaying, 1);

    r = c.exchange("TEARDOWN rtsp://" + test_addr() + "/rtpvideo1.sdp/ RTSP/1.0\r\nCSeq: 5\r\n"
                   "User-Agent: Lavf59.27.100\r\nSession: " + session + "\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(normalise(*r), "RTSP/1.0 200 OK\r\n" + kServer + "CSeq: 5\r\nDate: X\r\nSession: " + session + "\r\n\r\n");
    // TEARDOWN releases nothing: the client keeps its session and keeps playing.
    EXPECT_EQ(rtsp_get_conns()[0].nState, RTSP_STATE_INIT);
    EXPECT_NE(rtsp_get_client(0)->pVideoSession, nullptr);
    EXPECT_EQ(rtsp_get_client(0)->bPlaying, 1);
}

TEST_F(Transcript, GstreamerStyleSetsUpBothTracks) {
    Client c(test_addr(), kPort);
    const std::string ua = "User-Agent: GStreamer/1.22.0\r\n";
    // A Date header in the request does not stop OPTIONS from answering 200.
    auto r = c.exchange("OPTIONS " + kBaseFn() + " RTSP/1.0\r\nCSeq: 1\r\n" + ua + "Date: Mon, 14 Dec 2026 10:00:00 GMT\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(status_of(*r), 200);
    r = c.exchange("DESCRIBE " + kBaseFn() + " RTSP/1.0\r\nCSeq: 2\r\n" + ua + "Accept: application/sdp\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(status_of(*r), 200);
    r = c.exchange("SETUP " + kBaseFn() + "/trackID=65536 RTSP/1.0\r\nCSeq: 3\r\n" + ua +
                   "Transport: RTP/AVP;unicast;client_port=47010-47011\r\n\r\n");
    ASSERT_TRUE(r);
    ASSERT_EQ(status_of(*r), 200);
    const std::string session = session_of(*r);
    // The audio SETUP reuses the video session number and gets server ports 7000-7001; both tracks
    // end up with one SSRC.
    r = c.exchange("SETUP " + kBaseFn() + "/trackID=5168 RTSP/1.0\r\nCSeq: 4\r\n" + ua +
                   "Transport: RTP/AVP;unicast;client_port=47012-47013\r\nSession: " + session + "\r\n\r\n");
    ASSERT_TRUE(r);
    ASSERT_EQ(status_of(*r), 200);
    EXPECT_NE(r->find("server_port=7000-7001"), std::string::npos);
    EXPECT_EQ(session_of(*r), session);
    EXPECT_NE(rtsp_get_client(0)->pVideoSession, nullptr);
    EXPECT_NE(rtsp_get_client(0)->pAudioSession, nullptr);
    EXPECT_EQ(rtsp_get_client(0)->nVideoSsrc, rtsp_get_client(0)->nAudioSsrc);
    r = c.exchange("PLAY " + kBaseFn() + "/ RTSP/1.0\r\nCSeq: 5\r\n" + ua + "Range: npt=0-\r\nSession: " + session + "\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(status_of(*r), 200);
    // Keep-alive OPTIONS while playing is answered and leaves the state alone.
    r = c.exchange("OPTIONS " + kBaseFn() + " RTSP/1.0\r\nCSeq: 6\r\n" + ua + "Session: " + session + "\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(status_of(*r), 200);
    EXPECT_EQ(rtsp_get_conns()[0].nState, RTSP_STATE_PLAYING);
}

TEST_F(Transcript, CurlStyleAndSetupRejections) {
    Client c(test_addr(), kPort);
    auto r = c.exchange("DESCRIBE " + kBaseFn() + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(status_of(*r), 200);
    struct Case {
        std::string szTransport;
        std::string szReply;
    };
    // Each rejected Transport opens no session. TCP interleaving gets 406. Multicast, port 0, a
    // second port beyond 65535, a single port, a missing value or a missing unicast keyword each
    // get 400.
    const Case cases[] = {
        {"Transport: RTP/AVP/TCP;unicast;interleaved=0-1",
         "RTSP/1.0 406 Not Acceptable\nCSeq: 2\nRequire: Transport settings of rtp/udp;port=nnnn.\n\r\n"},
        {"Transport: RTP/AVP;multicast;client_port=47000-47001", "RTSP/1.0 400 Bad Request\nCSeq: 2\n\r\n"},
        {"Transport: RTP/AVP;unicast;client_port=0-1", "RTSP/1.0 400 Bad Request\nCSeq: 2\n\r\n"},
        {"Transport: RTP/AVP;unicast;client_port=65535-65536", "RTSP/1.0 400 Bad Request\nCSeq: 2\n\r\n"},
        {"Transport: RTP/AVP;unicast;client_port=47000", "RTSP/1.0 400 Bad Request\nCSeq: 2\n\r\n"},
        {"Transport: RTP/AVP;unicast;client_port", "RTSP/1.0 400 Bad Request\nCSeq: 2\n\r\n"},
        {"Transport: RTP/AVP; client_port=47000-47001", "RTSP/1.0 400 Bad Request\nCSeq: 2\n\r\n"},
    };
    for (const auto& k : cases) {
        r = c.exchange("SETUP " + kBaseFn() + "/trackID=65536 RTSP/1.0\r\nCSeq: 2\r\n" + k.szTransport + "\r\n\r\n");
        ASSERT_TRUE(r) << k.szTransport;
        EXPECT_EQ(*r, k.szReply) << k.szTransport;
    }
    EXPECT_EQ(rtsp_get_client(0)->pVideoSession, nullptr);
    // Only rtpvideo1.sdp is served, so another stream name gets 400.
    r = c.exchange("SETUP rtsp://" + test_addr() + "/rtpvideo2.sdp/trackID=65536 RTSP/1.0\r\nCSeq: 3\r\n"
                   "Transport: RTP/AVP;unicast;client_port=47000-47001\r\n\r\n");
    EXPECT_EQ(*r, "RTSP/1.0 400 Bad Request\nCSeq: 3\n\r\n");
    r = c.exchange(setup_request(kBaseFn() + "/trackID=65536", 4, 47000));
    const std::string session = session_of(*r);
    // Putting 1 in front of the session gives a different number, so PLAY gets 454 and the state
    // stays READY.
    r = c.exchange("PLAY " + kBaseFn() + " RTSP/1.0\r\nCSeq: 5\r\nSession: 1" + session + "\r\n\r\n");
    EXPECT_EQ(*r, "RTSP/1.0 454 Session Not Found\nCSeq: 5\n\r\n");
    EXPECT_EQ(rtsp_get_conns()[0].nState, RTSP_STATE_READY);
    // A PLAY without a Session header is a bad request.
    r = c.exchange("PLAY " + kBaseFn() + " RTSP/1.0\r\nCSeq: 6\r\n\r\n");
    EXPECT_EQ(*r, "RTSP/1.0 400 Bad Request\nCSeq: 6\n\r\n");
    // A repeated SETUP of the track replaces the session on the same ports.
    r = c.exchange(setup_request(kBaseFn() + "/trackID=65536", 7, 47002, session));
    EXPECT_EQ(status_of(*r), 200);
    // The reply carries the new client ports, while the server ports stay 5000-5001.
    EXPECT_NE(r->find("client_port=47002-47003;server_port=5000-5001"), std::string::npos);
}

// A client that pipelines requests and reads no replies fills its connection's reply queue. A
// request whose 200 reply finds no room there gets the queueing failure from its handler and
// changes nothing: no RTP session opened or replaced, no media started.
class FullQueue : public Transcript {
protected:
    // The client member is built before SetUp runs, so polling can accept it. Each try sleeps 1
    // ms, up to 200 tries.
    void SetUp() override {
        for (int i = 0; i < 200 && rtsp_get_client_count() == 0; ++i) {
            rtsp_server_poll();
            usleep(1000);
        }
        ASSERT_EQ(rtsp_get_client_count(), 1);
    }
    static RtspConn* conn() { return &rtsp_get_conns()[0]; }
    // Every client field that SETUP or PLAY could change, gathered in a tuple so before and after
    // compare in one check.
    static auto client_fields() {
        const RtspClient& c = *rtsp_get_client(0);
        return std::tuple(c.pVideoSession, c.pVideoProfile, c.pAudioSession, c.pAudioProfile, c.nRtcpSrSecs,
                          c.nRtcpRrSecs, c.nRtcpRrCount, c.nVideoSsrc, c.nAudioSsrc, c.nFirstVideoMs,
                          c.nVideoPackets, c.nAudioFrames, c.bPlaying);
    }
    // Appends to the request buffer without running any handler.
    void put(const std::string& s) {
        std::memcpy(conn()->szRequest.data() + conn()->nRequestLen, s.data(), s.size());
        conn()->nRequestLen += static_cast<int>(s.size());
    }
    // Runs the request with 16 bytes left in the reply queue, first through its handler alone, then
    // through the message loop (which leaves the state in nState). Returns the handler's result.
    int run_without_room(const std::string& szRequest, const std::function<int(RtspConn*)>& handler, int nState) {
        RtspConn* c = conn();
        // The filler leaves exactly 16 free bytes; with an empty queue it is RTSP_BUF_SIZE - 16
        // bytes long. None of the replies these requests get fits in 16 bytes.
        const std::string filler(static_cast<std::size_t>(RTSP_BUF_SIZE - 16 - c->nReplyLen), 'x');
        EXPECT_EQ(rtsp_queue_reply(filler.data(), static_cast<int>(filler.size()), c), 0);
        const std::string queued(c->szReply.data(), static_cast<std::size_t>(c->nReplyLen));
        const auto before = std::tuple(c->nState, c->nSessionId, c->nSsrc, client_fields());
        put(szRequest);
        // Run alone, the handler must leave state, session id, SSRC and client fields untouched.
        // The request is then removed so it can be fed again.
        const int r = handler(c);
        rtsp_remove_msg(c->nRequestLen, c);
        EXPECT_EQ(std::tuple(c->nState, c->nSessionId, c->nSsrc, client_fields()), before) << szRequest;
        put(szRequest);
        // Through the message loop the request is consumed with result 0, and only nState may
        // move, to the state the loop assigns that method.
        EXPECT_EQ(rtsp_handle_input(c), 0);
        EXPECT_EQ(c->nRequestLen, 0) << "the request is consumed";
        EXPECT_EQ(std::tuple(c->nState, c->nSessionId, c->nSsrc, client_fields()),
                  std::tuple(nState, std::get<1>(before), std::get<2>(before), std::get<3>(before)))
            << szRequest;
        // The queue must still hold only the filler, with no reply of any kind added.
        EXPECT_EQ(std::string(c->szReply.data(), static_cast<std::size_t>(c->nReplyLen)), queued) << "nothing queued";
        // The filler never reaches the client.
        c->nReplyLen = 0;
        c->szReply[0] = '\0';
        return r;
    }
    static int setup(RtspConn* c) {
        int* pState = nullptr;
        // rtsp_handle_setup must set pState exactly when it succeeds and leave it null on failure.
        const int r = rtsp_handle_setup(c, &pState);
        EXPECT_EQ(pState == nullptr, r != 0);
        return r;
    }
    // A successful bind of a UDP socket shows that nothing else holds the port.
    static bool port_free(std::uint16_t nPort) {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        const sockaddr_in a = make_addr(test_addr(), nPort);
        const bool bFree = bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0;
        close(fd);
        return bFree;
    }
    std::string play(int nCSeq, const std::string& session) {
        return "PLAY " + kBaseFn() + " RTSP/1.0\r\nCSeq: " + std::to_string(nCSeq) + "\r\nSession: " + session +
               "\r\n\r\n";
    }
    Client client{test_addr(), kPort};
    UdpReceiver rx;
};

TEST_F(FullQueue, SetupOpensNoSession) {
    struct Case {
        const char* szTrack;
        std::uint16_t nServerPort;
    };
    for (const Case& k : {Case{"/trackID=65536", 5000}, Case{"/trackID=5168", 7000}}) {
        const std::string req = setup_request(kBaseFn() + k.szTrack, 1, rx.port());
        // -4 is the handler's queueing failure. The connection stays in INIT and nSessionId stays
        // -1.
        EXPECT_EQ(run_without_room(req, setup, RTSP_STATE_INIT), -4) << k.szTrack;
        EXPECT_EQ(conn()->nSessionId, -1);
        EXPECT_TRUE(port_free(k.nServerPort) && port_free(static_cast<std::uint16_t>(k.nServerPort + 1)))
            << "nothing holds the track's server ports";
    }
    // Every client field still equals its value-initialised value: null sessions and profiles,
    // zero counters and flags.
    EXPECT_EQ(client_fields(), decltype(client_fields()){});
    EXPECT_EQ(rtsp_get_client_count(), 1);
    // With room, the same request opens the session.
    const auto r = client.exchange(setup_request(kBaseFn() + "/trackID=65536", 2, rx.port()));
    ASSERT_TRUE(r);
    EXPECT_EQ(status_of(*r), 200);
    EXPECT_NE(rtsp_get_client(0)->pVideoSession, nullptr);
    // Port 5000 is now bound by the new video session.
    EXPECT_FALSE(port_free(5000));
}

// A repeated SETUP of a track would replace its session: without room it keeps the earlier one,
// which still takes the media once the client plays.
TEST_F(FullQueue, RepeatedSetupKeepsTheEarlierSession) {
    auto r = client.exchange(setup_request(kBaseFn() + "/trackID=65536", 1, rx.port()));
    ASSERT_TRUE(r);
    ASSERT_EQ(status_of(*r), 200);
    const std::string session = session_of(*r);
    UdpReceiver other;
    // The repeat asks for other's port. Since it fails, rx's session must remain the one that
    // receives.
    EXPECT_EQ(run_without_room(setup_request(kBaseFn() + "/trackID=65536", 2, other.port(), session), setup,
                               RTSP_STATE_READY),
              -4);
    // The media shows which session the record holds (a new one could sit at the old one's address).
    r = client.exchange(play(3, session));
    ASSERT_TRUE(r);
    ASSERT_EQ(status_of(*r), 200);
    send_frame(make_key_frame(200), RTSP_FRAME_VIDEO, 1'000'000);
    EXPECT_TRUE(rx.next(2000));
    EXPECT_FALSE(other.next(100));
}

TEST_F(FullQueue, PlayStartsNoMedia) {
    auto r = client.exchange(setup_request(kBaseFn() + "/trackID=65536", 1, rx.port()));
    ASSERT_TRUE(r);
    const std::string session = session_of(*r);
    // The unanswered PLAY must leave bPlaying at 0 and the state at READY.
    EXPECT_EQ(run_without_room(play(2, session), rtsp_handle_play, RTSP_STATE_READY), -4);
    EXPECT_EQ(rtsp_get_client(0)->bPlaying, 0);
    send_frame(make_key_frame(200), RTSP_FRAME_VIDEO, 1'000'000);
    EXPECT_FALSE(rx.next(200)) << "no RTP for a PLAY that was not answered";
    // The connection is kept: the PLAY sent again is answered and the media starts.
    r = client.exchange(play(3, session));
    ASSERT_TRUE(r);
    EXPECT_EQ(status_of(*r), 200);
    EXPECT_EQ(conn()->nState, RTSP_STATE_PLAYING);
    send_frame(make_key_frame(200), RTSP_FRAME_VIDEO, 1'040'000);
    EXPECT_TRUE(rx.next(2000));
}

// The other handlers pass the failure on; the state machine acts on it as on any other result
// (TEARDOWN returns to INIT whatever it answered), and error replies find no room either.
TEST_F(FullQueue, OtherRepliesPassTheFailureOn) {
    // SETUP runs first, so the connection is READY with a session for TEARDOWN to name.
    auto r = client.exchange(setup_request(kBaseFn() + "/trackID=65536", 1, rx.port()));
    ASSERT_TRUE(r);
    const std::string session = session_of(*r);
    struct Case {
        std::string szRequest;
        std::function<int(RtspConn*)> handler;
        int nStateAfter;
    };
    // In READY, PAUSE is answered with a 455 error, so that case queues the same error directly.
    const Case cases[] = {
        {"OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n", rtsp_handle_options, RTSP_STATE_READY},
        {"DESCRIBE " + kBaseFn() + " RTSP/1.0\r\nCSeq: 3\r\n\r\n", rtsp_handle_describe, RTSP_STATE_READY},
        {"PAUSE " + kBaseFn() + " RTSP/1.0\r\nCSeq: 4\r\n\r\n",
         [](RtspConn* c) { return rtsp_send_error(455, "Accept: OPTIONS, SETUP, PLAY, TEARDOWN\n", c); },
         RTSP_STATE_READY},
        {"TEARDOWN " + kBaseFn() + " RTSP/1.0\r\nCSeq: 5\r\nSession: " + session + "\r\n\r\n", rtsp_handle_teardown,
         RTSP_STATE_INIT},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(run_without_room(k.szRequest, k.handler, k.nStateAfter), -4) << k.szRequest;
        // Each case starts from READY again, because the TEARDOWN case leaves the connection in
        // INIT.
        conn()->nState = RTSP_STATE_READY;
    }
    // After all four cases the video session still exists and nothing plays, even though the
    // TEARDOWN case moved the state to INIT.
    EXPECT_NE(rtsp_get_client(0)->pVideoSession, nullptr);
    EXPECT_EQ(rtsp_get_client(0)->bPlaying, 0);
}

// Every state x method cell: the reply code and the state afterwards.
TEST_F(Transcript, StateMethodTable) {
    // Methods in table-column order. Index 8 is SETUP, which gets a track URL and a Transport
    // header instead of the plain request.
    const char* kMethods[] = {"DESCRIBE", "ANNOUNCE", "GET_PARAMETERS", "OPTIONS", "PAUSE", "PLAY",
                              "RECORD",   "REDIRECT", "SETUP",          "SET_PARAMETER", "TEARDOWN"};
    struct Cell {
        int nCode;
        int nState;
    };
    // Rows are INIT, READY and PLAYING, numbered 0, 1 and 2 as states. TEARDOWN returns to 0 in
    // every row. In PLAYING, PAUSE and PLAY get 551 while SETUP gets 455.
    const Cell table[3][11] = {
        // INIT
        {{200, 0}, {501, 0}, {501, 0}, {200, 0}, {455, 0}, {455, 0}, {501, 0}, {501, 0}, {200, 1}, {501, 0}, {200, 0}},
        // READY
        {{200, 1}, {501, 1}, {501, 1}, {200, 1}, {455, 1}, {200, 2}, {501, 1}, {501, 1}, {200, 1}, {501, 1}, {200, 0}},
        // PLAYING
        {{200, 2}, {501, 2}, {501, 2}, {200, 2}, {551, 2}, {551, 2}, {501, 2}, {501, 2}, {455, 2}, {501, 2}, {200, 0}},
    };
    for (int s = 0; s < 3; ++s) {
        for (int m = 0; m < 11; ++m) {
            // Each cell uses a fresh connection, brought to READY by SETUP and then to PLAYING by
            // PLAY as its row requires.
            Client c(test_addr(), kPort);
            std::string session;
            if (s >= 1) {
                auto r = c.exchange(setup_request(kBaseFn() + "/trackID=65536", 1, 47020));
                ASSERT_TRUE(r);
                ASSERT_EQ(status_of(*r), 200);
                session = session_of(*r);
            }
            if (s == 2) {
                auto r = c.exchange("PLAY " + kBaseFn() + " RTSP/1.0\r\nCSeq: 2\r\nSession: " + session + "\r\n\r\n");
                ASSERT_EQ(status_of(*r), 200);
            }
            std::string req = std::string(kMethods[m]) + " " + kBaseFn() + " RTSP/1.0\r\nCSeq: 3\r\nAccept: application/sdp\r\n";
            if (m == 8) req = std::string("SETUP ") + kBaseFn() + "/trackID=65536 RTSP/1.0\r\nCSeq: 3\r\n"
                              "Transport: RTP/AVP;unicast;client_port=47022-47023\r\n";
            if (!session.empty()) req += "Session: " + session + "\r\n";
            auto r = c.exchange(req + "\r\n");
            ASSERT_TRUE(r) << s << " " << kMethods[m];
            const int nSlot = 0;
            EXPECT_EQ(status_of(*r), table[s][m].nCode) << "state " << s << " " << kMethods[m];
            EXPECT_EQ(rtsp_get_conns()[nSlot].nState, table[s][m].nState) << "state " << s << " " << kMethods[m];
            // Each cell's state is read from slot 0, so the connection is closed and polled away
            // before the next one is made.
            c.close_now();
            for (int i = 0; i < 20 && rtsp_get_client_count() > 0; ++i) {
                rtsp_server_poll();
                usleep(1000);
            }
            ASSERT_EQ(rtsp_get_client_count(), 0);
        }
    }
}

// A Session number that does not fit 32 bits matches no session: it is not wrapped onto one.
TEST_F(Transcript, SessionNumbersBeyondThirtyTwoBitsMatchNothing) {
    Client c(test_addr(), kPort);
    // 2^32 + 1 would wrap onto session 1. Given on SETUP it gets 454 and opens nothing.
    auto r = c.exchange(setup_request(kBaseFn() + "/trackID=65536", 1, 47010, "4294967297"));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "RTSP/1.0 454 Session Not Found\nCSeq: 1\n\r\n");
    EXPECT_EQ(rtsp_get_client(0)->pVideoSession, nullptr);
    // A SETUP carrying Session 1 gets session number 1 back.
    r = c.exchange(setup_request(kBaseFn() + "/trackID=65536", 2, 47010, "1"));
    ASSERT_TRUE(r);
    ASSERT_EQ(session_of(*r), "1");
    // The first three values are each 1 modulo 2^32: 2^32 + 1, -(2^32 - 1) and 2^64 + 1. The last
    // is too long even for 64 bits. Wrapping any of them would match session 1.
    const char* const kTooBig[] = {"4294967297", "-4294967295", "18446744073709551617", "99999999999999999999999999"};
    for (const char* sz : kTooBig) {
        r = c.exchange("PLAY " + kBaseFn() + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + sz + "\r\n\r\n");
        ASSERT_TRUE(r) << sz;
        EXPECT_EQ(*r, "RTSP/1.0 454 Session Not Found\nCSeq: 3\n\r\n") << sz;
        EXPECT_EQ(rtsp_get_conns()[0].nState, RTSP_STATE_READY);
    }
    r = c.exchange("PLAY " + kBaseFn() + " RTSP/1.0\r\nCSeq: 4\r\nSession: 1\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(status_of(*r), 200);
    // The same values must also fail TEARDOWN while the session is playing.
    for (const char* sz : kTooBig) {
        r = c.exchange("TEARDOWN " + kBaseFn() + " RTSP/1.0\r\nCSeq: 5\r\nSession: " + sz + "\r\n\r\n");
        ASSERT_TRUE(r) << sz;
        EXPECT_EQ(*r, "RTSP/1.0 454 Session Not Found\nCSeq: 5\n\r\n") << sz;
    }
}

}  // namespace
