// The five supported methods, their replies and the session description.
#include "rtsp_es_parse.h"

#include "board.h"
#include "rtsp_state.h"
#include "rtsp_md5.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Slot n's server ports are base + 2n for RTP and the next port for RTCP, so video slot 3 gets
// 5006 and 5007.
constexpr int kVideoPortBase = 5000;
constexpr int kAudioPortBase = 7000;
// Sent with a 406 to a SETUP that names no transport.
constexpr const char* kRequireTransport = "Require: Transport settings of rtp/udp;port=nnnn.\n";
// The SDP and the whole DESCRIBE reply (its header lines, at most 254 bytes of URL, the SDP).
constexpr int kSdpSize = 4096;
constexpr int kDescribeReplySize = 5608;

// A reply text built in a buffer and kept terminated. A text that does not fit is not queued.
class ReplyText {
public:
    // The first byte is cleared at once, so the text is terminated even if nothing is added; nCap
    // must be at least 1.
    ReplyText(char* p, int nCap) : m_p(p), m_nCap(nCap) { m_p[0] = '\0'; }
    void add(const char* sz) { addf("%s", sz); }
    // Appends at the current end. An append that does not fit marks the text cut while the length
    // stops at nCap-1, which keeps the NUL. With nCap 10 and 6 used, a 5-character append writes 3
    // characters, snprintf reports 5, and the text is cut at length 9.
    void addf(const char* szFormat, auto... args) {
        const int n = std::snprintf(m_p + m_nLen, static_cast<std::size_t>(m_nCap - m_nLen), szFormat, args...);
        if (n < 0 || n >= m_nCap - m_nLen) m_bCut = true;
        if (n > 0) m_nLen = std::min(m_nLen + n, m_nCap - 1);
    }
    // The status line, Server and CSeq that every 200 reply but OPTIONS starts with.
    void add_common_start(const RtspConn* pConn) {
        addf("%s %d %s\r\n%s\r\nCSeq: %d\r\n", "RTSP/1.0", 200, "OK", RTSP_SERVER_LINE, static_cast<int>(pConn->nCSeq));
    }
    // One of the date lines, which append to a terminated text.
    void add_time(void (*pAdd)(char*, int)) {
        // The line starts empty because the date function appends to it.
        char szLine[128] = "";
        pAdd(szLine, 0);
        add(szLine);
    }
    // A cut text returns -4 and queues nothing, so no partial reply reaches the client.
    int queue(RtspConn* pConn) const { return m_bCut ? -4 : rtsp_queue_reply(m_p, m_nLen, pConn); }

private:
    char* m_p;
    int m_nCap;
    int m_nLen = 0;
    bool m_bCut = false;
};

struct QueueSizedBuf {
    std::array<char, RTSP_BUF_SIZE + 1> aBuf;
};

// A reply the size of the connection's reply queue (the buffer is built before the text).
class QueueReply : private QueueSizedBuf, public ReplyText {
public:
    // QueueSizedBuf is the first base, and bases are built in declaration order, so its array
    // exists before ReplyText's constructor clears it.
    QueueReply() : ReplyText(aBuf.data(), static_cast<int>(aBuf.size())) {}
};

const char* request(const RtspConn* pConn) { return pConn->szRequest.data(); }

// CSeq found anywhere in the request: 0, -1 missing, -2 unreadable.
int read_cseq(RtspConn* pConn) {
    long nValue = 0;
    const int r = rtsp_read_header_number(pConn, "CSeq", &nValue);
    // nCSeq changes only when a number is read; a missing or unreadable CSeq leaves the previous
    // value.
    if (r == 0) pConn->nCSeq = static_cast<std::uint32_t>(nValue);
    return r;
}

struct RequestUrl {
    char szHost[256];
    std::uint16_t nPort;
    char szPath[256];
};

// The common URL checks: 0, or the error code to answer.
int read_url(const RtspConn* pConn, RequestUrl* pUrl) {
    char szUrl[256];
    // The URL is the request's second word, read up to 254 characters; a URL that rtsp_parse_url
    // rejects with 0 gives 400.
    if (std::sscanf(request(pConn), " %*s %254s ", szUrl) != 1) return 400;
    if (rtsp_parse_url(szUrl, pUrl->szHost, &pUrl->nPort, pUrl->szPath) == 0) return 400;
    // A path containing "./" anywhere, "../" included, gives 403.
    if (std::strstr(pUrl->szPath, "../") != nullptr || std::strstr(pUrl->szPath, "./") != nullptr) return 403;
    return 0;
}

// A case-sensitive search of the whole confined request, headers and body alike.
bool has(const RtspConn* pConn, const char* szWord) { return std::strstr(request(pConn), szWord) != nullptr; }

// Fills szOut with the peer's address (bPeer) or the connection's own; false on failure or for any
// family other than IPv4.
bool local_ipv4(int nFd, bool bPeer, char szOut[INET_ADDRSTRLEN]) {
    sockaddr_storage addr{};
    socklen_t nLen = sizeof(addr);
    const int r = bPeer ? getpeername(nFd, reinterpret_cast<sockaddr*>(&addr), &nLen)
                        : getsockname(nFd, reinterpret_cast<sockaddr*>(&addr), &nLen);
    if (r != 0 || addr.ss_family != AF_INET) return false;
    const auto* pIn = reinterpret_cast<const sockaddr_in*>(&addr);
    return inet_ntop(AF_INET, &pIn->sin_addr, szOut, INET_ADDRSTRLEN) != nullptr;
}

}  // namespace

int rtsp_get_video_port_base() { return kVideoPortBase; }
int rtsp_get_audio_port_base() { return kAudioPortBase; }

void rtsp_get_server_ports(int nSlot, int bVideo, int aPorts[2]) {
    const int nBase = bVideo != 0 ? rtsp_get_video_port_base() : rtsp_get_audio_port_base();
    aPorts[0] = nBase + 2 * nSlot;
    aPorts[1] = nBase + 2 * nSlot + 1;
}

const char* rtsp_get_wlan_ip() {
    // The address is read once, on the first call, and kept for the process; the static's
    // initialization is thread-safe.
    static const std::string szIp = plat_net_if_address("wlan0");
    return szIp.c_str();
}

const char* rtsp_get_multicast_addr() { return "239.1.1.1"; }

int rtsp_handle_options(RtspConn* pConn) {
    // Refreshes nLastActive before anything else; the dispatcher puts the old value back once the
    // connection is past INIT. A missing and an unreadable CSeq both get 400, but only the
    // unreadable one is logged.
    pConn->nLastActive = rtsp_now_secs();
    const int r = read_cseq(pConn);
    if (r == -2) std::puts("OPTIONS request didn't specify a CSeq number\r");
    if (r != 0) return rtsp_send_error(400, nullptr, pConn), -1;
    return rtsp_send_options_reply(pConn, pConn->nCSeq);
}

int rtsp_send_options_reply(RtspConn* pConn, std::uint32_t nCSeq) {
    QueueReply s;
    // Carries no Server line; CSeq is printed as long, so the whole 32-bit range stays positive.
    s.addf("%s %d %s\r\nCSeq: %ld\r\n", "RTSP/1.0", 200, "OK", static_cast<long>(nCSeq));
    s.add("Public: OPTIONS,DESCRIBE,SETUP,PLAY,TEARDOWN\r\n\r\n");
    return s.queue(pConn);
}

// When the format line or its size is missing, nothing is written and 0 is returned. The s= line
// names stream nTrack+1, so track 0 gives /rtpvideo1.sdp, the only stream DESCRIBE and SETUP
// accept; the audio control trackID=5168 is the name read_setup_track looks for.
int rtsp_build_sdp(int nTrack, const char* szHost, char* szOut, int nOutSize) {
    szOut[0] = '\0';
    int nWidth = 0, nHeight = 0;
    const char* szFmtp = rtsp_build_fmtp(nTrack, &nWidth, &nHeight);
    if (szFmtp == nullptr || nWidth == 0 || nHeight == 0) {
        sleep(10);
        return 0;
    }
    const int n = std::snprintf(
        szOut, static_cast<std::size_t>(nOutSize),
        "v=0\r\n"
        "o=StreamingServer 3438409855 1110182534000 IN IP4 %s\r\n"
        "s=/rtpvideo%d.sdp\r\n"
        "u=http:///\r\n"
        "e=NONE\r\n"
        "c=IN IP4 0.0.0.0\r\n"
        "b=AS:16621\r\n"
        "t=0 0\r\n"
        "a=control:*\r\n"
        "a=range:npt=0-\r\n"
        "m=video 0 RTP/AVP %d\r\n"
        "b=AS:16621\r\n"
        "a=rtpmap:%d H264/90000\r\n"
        "a=control:trackID=65536\r\n"
        "%s"
        "m=audio 0 RTP/AVP %d\r\n"
        "a=rtpmap:%d MPEG4-GENERIC/90000\r\n"
        "a=fmtp:%d streamtype=5;profile-level-id=1;mode=generic;config=1410;constantDuration=5760\r\n"
        "a=control:trackID=%s\r\n",
        szHost, nTrack + 1, RTSP_VIDEO_PT, RTSP_VIDEO_PT, szFmtp, RTSP_AUDIO_PT, RTSP_AUDIO_PT, RTSP_AUDIO_PT, "5168");
    // Returns the characters written, not the ones wanted: a 5000-character SDP in 4096 bytes
    // reports 4095.
    return std::min(n, nOutSize - 1);
}

int rtsp_handle_describe(RtspConn* pConn) {
    pConn->nLastActive = rtsp_now_secs();
    RequestUrl url{};
    if (const int e = read_url(pConn, &url); e != 0) return rtsp_send_error(e, nullptr, pConn), -1;
    int nStream = 0;
    // Only stream 1 is served. For a path of rtpvideo1 this scan still returns 1, since the %d
    // conversion counts, so the missing '.' is answered with 415 on the next check.
    if (std::sscanf(url.szPath, "rtpvideo%d.sdp", &nStream) != 1 || nStream != 1)
        return rtsp_send_error(400, nullptr, pConn), -1;
    if (std::strchr(url.szPath, '.') == nullptr) return rtsp_send_error(415, nullptr, pConn), -1;
    if (has(pConn, "Require")) return rtsp_send_error(551, nullptr, pConn), -1;
    // A request with any Accept text must name application/sdp somewhere, else 551.
    if (has(pConn, "Accept") && !has(pConn, "application/sdp")) return rtsp_send_error(551, nullptr, pConn), -1;
    if (read_cseq(pConn) != 0) return rtsp_send_error(400, nullptr, pConn), -1;

    // Freed through unique_ptr on every return.
    std::unique_ptr<char, decltype(&std::free)> pSdp(static_cast<char*>(std::malloc(kSdpSize)), &std::free);
    if (!pSdp) {
        rtsp_send_error(500, nullptr, pConn);
        return -4;
    }
    // The length is not checked: an SDP that could not be built stays empty, and the reply goes
    // out with Content-Length 0.
    rtsp_build_sdp(0, url.szHost, pSdp.get(), kSdpSize);
    return rtsp_send_describe_reply(pConn, url.szHost, url.szPath, pSdp.get());
}

// Content-Length is the SDP's strlen, and the SDP follows the blank line; a reply over
// kDescribeReplySize is cut and returns -4 without being queued.
int rtsp_send_describe_reply(RtspConn* pConn, const char* szHost, const char* szPath, const char* szSdp) {
    std::unique_ptr<char, decltype(&std::free)> pText(static_cast<char*>(std::malloc(kDescribeReplySize)), &std::free);
    if (!pText) {
        rtsp_send_error(500, nullptr, pConn);
        return -4;
    }
    ReplyText t(pText.get(), kDescribeReplySize);
    const int nSdp = static_cast<int>(std::strlen(szSdp));
    t.add_common_start(pConn);
    t.add_time(rtsp_add_last_modified_header);
    t.add("Cache-Control: must-revalidate\r\n");
    t.addf("Content-Length: %d\r\n", nSdp);
    t.add_time(rtsp_add_date_header);
    t.add_time(rtsp_add_expires_header);
    t.add("Content-Type: application/sdp\r\n");
    t.add("x-Accept-Retransmit: our-retransmit\r\n");
    t.add("x-Accept-Dynamic-Rate: 1\r\n");
    t.addf("Content-Base: rtsp://%s/%s/\r\n", szHost, szPath);
    t.add("\r\n");
    t.add(szSdp);
    return t.queue(pConn);
}

namespace {

// The steps of a SETUP, in the order its checks answer: each gives 0 or the error code to reply.

// The peer's and the server's IPv4 addresses of the connection: 415 when either is missing.
int read_setup_addresses(const RtspConn* pConn, char szPeer[INET_ADDRSTRLEN], char szLocal[INET_ADDRSTRLEN]) {
    // Both lookups must yield IPv4; if either fails the answer is 415.
    return local_ipv4(pConn->nFd, true, szPeer) && local_ipv4(pConn->nFd, false, szLocal) ? 0 : 415;
}

// The Transport header's client_port=<rtp>-<rtcp>, both in 1..65534: 406 without a transport
// (answered with the Require line), 400 when it is malformed or asks for multicast.
int read_client_ports(const RtspConn* pConn, int aClientPorts[2]) {
    // A request with neither word anywhere gets 406; the words may sit in any header.
    if (!has(pConn, "client_port") && !has(pConn, "multicast")) return 406;
    const char* pTransport = std::strstr(request(pConn), "Transport");
    if (pTransport == nullptr) return 406;
    char szName[11];
    char szParams[256];
    // Reads the header name, up to 10 characters (enough for "Transport:"), and the first
    // parameter token after it.
    if (std::sscanf(pTransport, "%10s%255s", szName, szParams) < 2) {
        std::puts("SETUP request malformed");
        return 400;
    }
    // Multicast anywhere in the request is refused, even alongside client ports.
    if (has(pConn, "multicast")) return 400;
    const char* p = std::strstr(szParams, "client_port");
    p = p != nullptr ? std::strchr(p, '=') : nullptr;
    char* pEnd = nullptr;
    // client_port=6970-6971 gives 6970 and 6971; client_port=6970 has no dash and gets 400, as do
    // an empty number after the dash and a port outside 1..65534.
    const long nRtp = p != nullptr ? std::strtol(p + 1, &pEnd, 10) : 0;
    const bool bDash = pEnd != nullptr && pEnd != p + 1 && *pEnd == '-';
    char* pEnd2 = nullptr;
    const long nRtcp = bDash ? std::strtol(pEnd + 1, &pEnd2, 10) : 0;
    if (!bDash || pEnd2 == pEnd + 1 || nRtp < 1 || nRtp > 65534 || nRtcp < 1 || nRtcp > 65534) {
        std::puts("SETUP request malformed");
        return 400;
    }
    aClientPorts[0] = static_cast<int>(nRtp);
    aClientPorts[1] = static_cast<int>(nRtcp);
    return 0;
}

// The URL of stream 1 and which of its tracks it names (audio for trackID=5168, else video).
int read_setup_track(const RtspConn* pConn, RequestUrl* pUrl, bool* pVideo) {
    if (const int e = read_url(pConn, pUrl); e != 0) return e;
    int nStream = 0;
    if (std::sscanf(pUrl->szPath, "rtpvideo%d", &nStream) != 1) {
        std::puts("SETUP request is missing object (path/file) parameter.");
        return 400;
    }
    if (std::strchr(pUrl->szPath, '.') == nullptr) {
        std::puts("SETUP request specified an object (path/file) parameter that is not valid.");
        return 415;
    }
    if (nStream != 1) return 400;
    *pVideo = std::strstr(pUrl->szPath, "5168") == nullptr;
    return 0;
}

// The Session header's number, or a new one when there is none: 454 when it is unreadable.
int read_setup_session(const RtspConn* pConn, std::int32_t* pSession) {
    // A readable Session number is kept as the client sent it and a missing one gets a fresh
    // number; an unreadable one, or one out of 32-bit range, gets 454.
    long nValue = 0;
    const int nRead = rtsp_read_header_number(pConn, "Session", &nValue);
    if (nRead == -2 || (nRead == 0 && nValue == RTSP_NUMBER_OUT_OF_RANGE)) {
        std::puts("SETUP request didn't specify a valid Session number in Session header");
        return 454;
    }
    *pSession = nRead == 0 ? static_cast<std::int32_t>(nValue) : rtsp_new_session_number();
    return 0;
}

// The track's RTP session of the connection's client, on its slot's server ports: 500 when it
// does not open.
int open_track_session(const RtspConn* pConn, bool bVideo, const char* szLocal, const char* szPeer,
                       const int aClientPorts[2], const int aServerPorts[2], std::uint32_t nSsrc) {
    // The client entry shares the connection's index, and the SSRC is set before the session
    // opens.
    RtspClient* pClient = rtsp_get_client(rtsp_get_conn_index(pConn));
    int r = 0;
    if (bVideo) {
        rtsp_set_video_ssrc(pClient, nSsrc);
        r = rtsp_open_video_session(pClient, szLocal, szPeer, aServerPorts, aClientPorts);
    } else {
        rtsp_set_audio_ssrc(pClient, nSsrc);
        r = rtsp_open_audio_session(pClient, szLocal, szPeer, aServerPorts, aClientPorts);
    }
    return r != 0 ? 500 : 0;
}

int refuse_setup(int nCode, RtspConn* pConn) {
    // Only 406 carries the Require line.
    rtsp_send_error(nCode, nCode == 406 ? kRequireTransport : nullptr, pConn);
    return -1;
}

}  // namespace

int rtsp_handle_setup(RtspConn* pConn, int** ppState) {
    char szPeer[INET_ADDRSTRLEN];
    char szLocal[INET_ADDRSTRLEN];
    // The checks run in this order, so a connection without IPv4 addresses gets 415 before its
    // CSeq is read.
    if (const int e = read_setup_addresses(pConn, szPeer, szLocal); e != 0) return refuse_setup(e, pConn);
    if (read_cseq(pConn) != 0) return refuse_setup(400, pConn);
    int aClientPorts[2] = {0, 0};
    if (const int e = read_client_ports(pConn, aClientPorts); e != 0) return refuse_setup(e, pConn);
    RequestUrl url{};
    bool bVideo = true;
    if (const int e = read_setup_track(pConn, &url, &bVideo); e != 0) return refuse_setup(e, pConn);
    std::int32_t nSession = 0;
    if (const int e = read_setup_session(pConn, &nSession); e != 0) return refuse_setup(e, pConn);
    const std::uint32_t nSsrc = rtsp_get_ssrc();
    int aServerPorts[2];
    // Ports follow the connection's slot and the track: slot 0 gets 5000-5001 for video and
    // 7000-7001 for audio.
    rtsp_get_server_ports(rtsp_get_conn_index(pConn), bVideo ? 1 : 0, aServerPorts);
    // The reply is queued before the session opens, since opening replaces the track's earlier
    // session: a reply the queue has no room for leaves the connection and its client as they
    // were. A session that does not open takes its reply back for the 500.
    const std::uint32_t nOldSsrc = pConn->nSsrc;
    const std::int32_t nOldSession = pConn->nSessionId;
    const int nOldReplyLen = pConn->nReplyLen;
    // Set before the reply is built, since the reply prints both.
    pConn->nSsrc = nSsrc;
    pConn->nSessionId = nSession;
    int r = rtsp_send_setup_reply(pConn, url.szHost, bVideo ? 1 : 0, aClientPorts[0], aServerPorts[0]);
    if (r == 0 && open_track_session(pConn, bVideo, szLocal, szPeer, aClientPorts, aServerPorts, nSsrc) != 0) {
        // Cutting the queue back to its old length removes only this SETUP's reply before the 500
        // is queued.
        pConn->nReplyLen = nOldReplyLen;
        pConn->szReply[static_cast<std::size_t>(nOldReplyLen)] = '\0';
        r = refuse_setup(500, pConn);
    }
    // Any failure restores the previous SSRC and session, so the connection keeps its earlier
    // setup.
    if (r != 0) {
        pConn->nSsrc = nOldSsrc;
        pConn->nSessionId = nOldSession;
        return r;
    }
    *ppState = &pConn->nState;
    return 0;
}

// Both port pairs are printed as the RTP port and the one after it; ssrc is printed as 8 uppercase
// hex digits.
int rtsp_send_setup_reply(RtspConn* pConn, const char* szHost, int /*bVideo*/, int nClientRtpPort, int nServerRtpPort) {
    QueueReply s;
    s.add_common_start(pConn);
    s.add_time(rtsp_add_last_modified_header);
    s.add("Cache-Control: must-revalidate\r\n");
    s.add("Session: ");
    s.addf("%d\r\n", pConn->nSessionId);
    s.add_time(rtsp_add_date_header);
    s.add_time(rtsp_add_expires_header);
    s.add("Transport: RTP/AVP;unicast");
    s.addf(";source=%s", szHost);
    s.addf(";client_port=%d-%d", nClientRtpPort, nClientRtpPort + 1);
    s.addf(";server_port=%d-%d", nServerRtpPort, nServerRtpPort + 1);
    s.addf(";ssrc=%08X\r\n", pConn->nSsrc);
    s.add("x-transport-options: late-tolerance=1.400000\r\n");
    s.add("x-Retransmit: our-retransmit\r\n");
    s.add("x-Dynamic-Rate: 1;rtt=29\r\n");
    s.add("\r\n");
    return s.queue(pConn);
}

int rtsp_handle_play(RtspConn* pConn) {
    pConn->nLastActive = rtsp_now_secs();
    if (read_cseq(pConn) != 0) return rtsp_send_error(400, nullptr, pConn), -1;
    long nSession = 0;
    // Session is required: a missing one gives 400 and an unreadable one 454. A value out of
    // 32-bit range reads as INT32_MAX+1, which no session number equals, so once the URL checks
    // pass it also gets 454.
    if (const int r = rtsp_read_header_number(pConn, "Session", &nSession); r != 0)
        return rtsp_send_error(r == -1 ? 400 : 454, nullptr, pConn), -1;
    RequestUrl url{};
    if (const int e = read_url(pConn, &url); e != 0) return rtsp_send_error(e, nullptr, pConn), -1;
    if (std::strchr(url.szPath, '.') == nullptr) return rtsp_send_error(415, nullptr, pConn), -1;
    if (nSession != pConn->nSessionId) return rtsp_send_error(454, nullptr, pConn), -1;
    // A reply that cannot be queued starts no media.
    if (const int r = rtsp_send_play_reply(pConn, url.szHost, url.szPath); r != 0) return r;
    // Media starts only after the reply is queued; on 0 the dispatcher moves the state to PLAYING.
    rtsp_set_playing(rtsp_get_conn_index(pConn));
    return 0;
}

// RTP-Info names the video track trackID=65536 under the request path, with seq and rtptime 0.
int rtsp_send_play_reply(RtspConn* pConn, const char* szHost, const char* szPath) {
    QueueReply s;
    s.add_common_start(pConn);
    s.add("Session: ");
    s.addf("%d\r\n", pConn->nSessionId);
    s.add("Range: npt=0.00000-\r\n");
    s.add("RTP-Info: url=rtsp://");
    s.add(szHost);
    s.add("/");
    s.add(szPath);
    s.add("/trackID=65536");
    s.add(";");
    s.addf("seq=%d;rtptime=%lld", 0, 0LL);
    s.add("\r\n\r\n");
    return s.queue(pConn);
}

int rtsp_handle_teardown(RtspConn* pConn) {
    if (read_cseq(pConn) != 0) return rtsp_send_error(400, nullptr, pConn), -1;
    RequestUrl url{};
    if (const int e = read_url(pConn, &url); e != 0) return rtsp_send_error(e, nullptr, pConn), -1;
    if (std::strchr(url.szPath, '.') == nullptr) return rtsp_send_error(415, nullptr, pConn), -1;
    // Without a Session header the value stays -1 and passes only when the connection's session
    // number is -1 as well.
    long nSession = -1;  // none in the request
    if (rtsp_read_header_number(pConn, "Session", &nSession) == -2) return rtsp_send_error(454, nullptr, pConn), -1;
    if (nSession != pConn->nSessionId) return rtsp_send_error(454, nullptr, pConn), -1;
    // The dispatcher returns the connection to INIT whatever this returns.
    return rtsp_send_teardown_reply(pConn, nSession, pConn->nCSeq);
}

// The Session line echoes the request's number; CSeq comes from the connection through the common
// start, not from the nCSeq argument.
int rtsp_send_teardown_reply(RtspConn* pConn, long nSession, std::uint32_t /*nCSeq*/) {
    QueueReply s;
    s.add_common_start(pConn);
    s.add_time(rtsp_add_date_header);
    s.addf("Session: %ld", nSession);
    s.add("\r\n\r\n");
    return s.queue(pConn);
}
