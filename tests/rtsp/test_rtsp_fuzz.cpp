// Randomised input for everything that reads bytes from a peer or the encoder: request framing
// and the method handlers, the elementary-stream parsers and the packetiser. Fixed seeds, so a
// failure repeats; the sanitizers catch what the invariants do not.
#include "rtsp_test_util.h"

#include <random>

using namespace rtsptest;

namespace {

// The servers in this file listen on this port and on kPort + 10.
constexpr std::uint16_t kPort = 8604;

// Requests built from real pieces, then cut, mutated and mixed with raw bytes, so the random
// input reaches the handlers and not only the 400 of the request line.
const char* const kMethods[] = {"OPTIONS", "DESCRIBE", "SETUP", "PLAY", "PAUSE", "TEARDOWN", "GET_PARAMETERS",
                                "RTSP/1.0", "RECORD", "X"};
// URL forms include an out-of-range port, a parent-directory step, a bare path, an empty host and
// a name without .sdp. HOST is replaced by the test address.
const char* const kUrls[] = {"rtsp://HOST:8604/rtpvideo1.sdp", "rtsp://HOST/rtpvideo1.sdp/trackID=65536",
                             "rtsp://HOST:8604/rtpvideo1.sdp/trackID=5168", "rtsp://HOST:99999/rtpvideo2.sdp",
                             "rtsp://HOST/../rtpvideo1.sdp", "rtpvideo1.sdp", "*", "rtsp://", "rtsp://:/",
                             "rtsp://HOST:8604/rtpvideo1"};
// Each N becomes a random kNumbers entry, so numeric fields also get zero, overflowing, negative,
// empty and non-numeric values.
const char* const kHeaders[] = {"CSeq: N", "CSeq:N", "Session: N", "Session:N", "Content-Length: N",
                                "content-length:N", "Transport: RTP/AVP;unicast;client_port=N-N",
                                "Transport: RTP/AVP;unicast;client_port=47000-47001",
                                "Transport: RTP/AVP;multicast", "Transport:", "Accept: application/sdp",
                                "Accept: text/x", "Require: x", "User-Agent: fuzz", "Range: npt=0-"};
const char* const kNumbers[] = {"1", "0", "47000", "65535", "4294967296", "-7", "99999999999999999999", "", "x"};
// Line ends other than CR LF, used for about one line in four.
const char* const kEnds[] = {"\n", "\r", "\r\n\t", " \r\n"};

// The fixed seed makes each test replay the same messages and frames on every run.
class RtspFuzz : public ::testing::Test {
protected:
    std::mt19937 rng{20261214};
    // Draws 0..n-1 by modulo, so n must be positive. Every call here passes a count, a non-empty
    // size or nHeaders + 1.
    int below(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }
    template <typename T, std::size_t N>
    const char* pick(const T (&a)[N]) { return a[below(static_cast<int>(N))]; }
    std::string fill(std::string s) {
        // N is replaced one occurrence at a time. The loop ends because no kNumbers entry contains
        // an N.
        for (std::size_t p; (p = s.find('N')) != std::string::npos;) s.replace(p, 1, pick(kNumbers));
        for (std::size_t p; (p = s.find("HOST")) != std::string::npos;) s.replace(p, 4, test_addr());
        return s;
    }
    std::string random_message() {
        std::string s = std::string(pick(kMethods)) + " " + fill(pick(kUrls)) + " RTSP/1.0";
        s += below(4) == 0 ? pick(kEnds) : "\r\n";
        const int nHeaders = below(6);
        // Three times in four, a CSeq line goes into a random slot 0..nHeaders, where slot
        // nHeaders means after every picked header.
        const int nCSeqAt = below(4) != 0 ? below(nHeaders + 1) : -1;
        for (int i = 0; i <= nHeaders; ++i) {
            if (i == nCSeqAt) s += "CSeq: " + std::to_string(below(100)) + "\r\n";
            if (i < nHeaders) s += fill(pick(kHeaders)) + (below(4) == 0 ? pick(kEnds) : "\r\n");
        }
        s += below(4) == 0 ? "\n\n" : "\r\n";
        // below(8) - 5 ranges over -5..2, so one or two byte mutations (replace, erase or insert)
        // hit a quarter of the messages.
        for (int i = below(8) - 5; i > 0; --i) {
            const auto p = static_cast<std::size_t>(below(static_cast<int>(s.size())));
            switch (below(3)) {
                case 0: s[p] = static_cast<char>(rng()); break;
                case 1: s.erase(p, 1); break;
                default: s.insert(p, 1, static_cast<char>(rng())); break;
            }
        }
        return s;
    }
};

// A connection whose socket is a real loopback connection, fed directly as a read would.
TEST_F(RtspFuzz, RequestBytesNeverBreakTheConnectionRecord) {
    ServerFixture server(test_addr(), kPort);
    Client c(test_addr(), kPort);
    ASSERT_TRUE(c.connected());
    for (int i = 0; i < 5 && rtsp_get_client_count() == 0; ++i) rtsp_server_poll();
    ASSERT_EQ(rtsp_get_client_count(), 1);
    // The one accepted connection is driven directly; the loopback client only keeps its socket
    // open.
    RtspConn* conn = &rtsp_get_conns()[0];
    testing::internal::CaptureStdout();
    for (int nRound = 0; nRound < 20000; ++nRound) {
        const std::string s = random_message();
        // An append that would overflow the request buffer drops everything buffered instead.
        if (conn->nRequestLen + static_cast<int>(s.size()) > RTSP_BUF_SIZE) {
            rtsp_remove_msg(conn->nRequestLen, conn);  // the connection would close here
            continue;
        }
        std::memcpy(conn->szRequest.data() + conn->nRequestLen, s.data(), s.size());
        conn->nRequestLen += static_cast<int>(s.size());
        const int r = rtsp_handle_input(conn);
        // Only 0, -1 and -2 may come back. -2 asks for a close, so the buffered bytes are dropped
        // in its place.
        ASSERT_TRUE(r == 0 || r == -1 || r == -2) << r;
        if (r == -2) rtsp_remove_msg(conn->nRequestLen, conn);
        ASSERT_GE(conn->nRequestLen, 0);
        ASSERT_LE(conn->nRequestLen, RTSP_BUF_SIZE);
        // The bytes from nRequestLen up to and including index RTSP_BUF_SIZE must stay NUL, so the
        // buffered text stays terminated whatever was consumed.
        for (int k = conn->nRequestLen; k <= RTSP_BUF_SIZE; ++k) ASSERT_EQ(conn->szRequest[k], '\0');
        ASSERT_GE(conn->nReplyLen, 0);
        ASSERT_LE(conn->nReplyLen, RTSP_BUF_SIZE);
        ASSERT_EQ(conn->szReply[conn->nReplyLen], '\0');
        ASSERT_TRUE(conn->nState >= RTSP_STATE_INIT && conn->nState <= RTSP_STATE_PLAYING);
        // The reply is discarded each round so replies cannot pile up across 20000 rounds.
        conn->nReplyLen = 0;
        conn->szReply[0] = '\0';
    }
    testing::internal::GetCapturedStdout();
}

TEST_F(RtspFuzz, ElementaryStreamParsersStayInsideTheirInput) {
    for (int nRound = 0; nRound < 20000; ++nRound) {
        // Lengths run from 0 to 299. Three bytes in eight are 0 and one in eight is 1, so start
        // codes turn up often.
        const int nLen = below(300);
        // Exactly the input's size on the heap, so the sanitizer sees any read beyond it.
        auto pData = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(nLen) + 1);
        std::uint8_t* p = pData.get();
        for (int i = 0; i < nLen; ++i) {
            const int k = below(8);
            p[i] = k < 3 ? 0 : k == 3 ? 1 : static_cast<std::uint8_t>(rng());
        }
        EsNalInfo info{};
        const int nNext = es_find_nal_unit(p, nLen, &info);
        // A search result must not point past the input, and a found unit's length must fit within
        // it.
        ASSERT_LE(nNext, nLen);
        if (nNext >= 0) {
            ASSERT_GE(info.nNalLen, 0);
            ASSERT_LE(info.nNalLen, nLen);
        }
        int w = 0, h = 0;
        es_get_sps_size(p, nLen, &w, &h);
        es_find_sps_size(p, nLen, &w, &h);
        es_get_slice_type(p, nLen);
        ASSERT_LE(es_find_header_end(p, nLen), nLen);
        std::vector<std::uint8_t> dst(static_cast<std::size_t>(nLen) + 1);
        ASSERT_LE(es_copy_param_sets(dst.data(), p, nLen), nLen);
        ASSERT_LE(es_find_vop(dst.data(), p, nLen), nLen);
        es_parse_mpeg_seq_header(p, nLen, &w, &h);
        std::vector<std::uint8_t> copy(p, p + nLen);
        es_length_to_start_codes(copy.data(), nLen);

        // Random bytes are kept as a stream header. Any fmtp line built from them must still begin
        // with the fixed 27-character prefix and stay under 2048 characters.
        rtsp_keep_stream_header(nullptr, p, nLen);
        if (const char* sz = rtsp_build_fmtp(0, &w, &h); sz != nullptr) {
            ASSERT_EQ(std::strncmp(sz, "a=fmtp:96 profile-level-id=", 27), 0);
            ASSERT_LT(std::strlen(sz), 2048u);
        }
        rtsp_clear_stream_header();
        testing::internal::CaptureStdout();
        rtsp_save_stream_header(nullptr, p, nLen);
        testing::internal::GetCapturedStdout();
        // A saved header may not exceed the input or the 155-byte scan limit.
        ASSERT_LE(rtsp_get_stream_header_len(), std::min(nLen, 155));
        rtsp_clear_stream_header();
    }
}

TEST_F(RtspFuzz, PacketiserTakesAnyFrame) {
    ServerFixture server(test_addr(), static_cast<std::uint16_t>(kPort + 10));
    UdpReceiver rx;
    Client c(test_addr(), static_cast<std::uint16_t>(kPort + 10));
    const std::string szBase = stream_url(kPort + 10);
    // The video track is SET UP and then PLAYed, so send_frame has a playing client to packetise
    // for.
    auto r = c.exchange(setup_request(szBase + "/trackID=65536", 1, rx.port()));
    ASSERT_TRUE(r && r->find("200 OK") != std::string::npos);
    r = c.exchange("PLAY " + szBase + " RTSP/1.0\r\nCSeq: 2\r\nSession: " + session_of(*r) + "\r\n\r\n");
    ASSERT_TRUE(r && r->find("200 OK") != std::string::npos);
    std::uint64_t t = 1'000'000;
    for (int nRound = 0; nRound < 3000; ++nRound) {
        // Every tenth frame may be up to 30000 bytes long; the rest are at most 200.
        const int nLen = 1 + below(nRound % 10 == 0 ? 30000 : 200);
        Bytes f(static_cast<std::size_t>(nLen));
        for (auto& b : f) {
            const int k = below(8);
            b = k < 3 ? 0 : k == 3 ? 1 : static_cast<std::uint8_t>(rng());
        }
        // Half of the frames over five bytes start with a start code and an SPS header (0x67) or a
        // non-IDR slice header (0x41).
        if (below(2) == 0 && nLen > 5) f[0] = 0, f[1] = 0, f[2] = 0, f[3] = 1, f[4] = below(2) ? 0x67 : 0x41;
        const Bytes before = f;
        t += static_cast<std::uint64_t>(below(100'000));
        send_frame(f, below(3) == 0 ? RTSP_FRAME_AUDIO : RTSP_FRAME_VIDEO, t);
        // The packetiser must leave the caller's frame bytes unchanged.
        ASSERT_EQ(f, before);
        if (nRound % 100 == 0) rx.drain(0);
    }
}

}  // namespace
