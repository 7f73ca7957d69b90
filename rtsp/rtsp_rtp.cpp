// Per-client RTP sessions (oRTP) and the packetiser: H.264 as single NAL unit packets or FU-A
// fragments on payload type 96, AAC as one ADTS frame per packet on 97, 90 kHz time stamps.
#include "rtsp_es_parse.h"
#include "rtsp_state.h"
#include "thread_name.h"

#include <ortp/ortp.h>

#include <cstring>
#include <vector>

namespace {

constexpr int kMaxRtpPacket = 8192;
constexpr int kRtpHeader = 12;
constexpr int kMaxSinglePayload = kMaxRtpPacket - kRtpHeader;  // 8180
constexpr int kMaxFuPiece = 8202;  // bytes behind the two FU bytes of a fragment
constexpr std::uint32_t kAudioFrameTicks = 5760;              // 1024 samples at 16 kHz in 90 kHz ticks
constexpr int kDscpExpedited = 46;

char g_szAacMime[] = "MP4A-LATM";
PayloadType g_aacPayload{};
std::once_flag g_rtpOnce;
std::array<std::uint8_t, RTSP_AUDIO_BUF_SIZE> g_aAudioBuf{};  // the distributor's thread only

void destroy_session(RtpSession*& pSession, RtpProfile*& pProfile) {
    if (pSession != nullptr) rtp_session_destroy(pSession);
    if (pProfile != nullptr) rtp_profile_destroy(pProfile);
    pSession = nullptr;
    pProfile = nullptr;
}

int open_session(RtpSession*& pSession, RtpProfile*& pProfile, std::uint32_t nSsrc, int nPt, const char* szLocal,
                 const char* szPeer, const int aServerPorts[2], const int aClientPorts[2]) {
    // A repeated SETUP replaces the earlier session, which would otherwise keep its ports.
    destroy_session(pSession, pProfile);
    pSession = rtp_session_new(RTP_SESSION_SENDONLY);
    if (pSession == nullptr) return -1;
    pProfile = rtp_profile_clone_full(&av_profile);
    rtp_session_set_profile(pSession, pProfile);
    rtp_session_set_scheduling_mode(pSession, 0);
    rtp_session_set_blocking_mode(pSession, 0);
    // Not connected: oRTP 5 logs a failed send on a connected session (ECONNREFUSED once a
    // client's port has gone) through a NULL address and crashes.
    rtp_session_set_connected_mode(pSession, 0);
    rtp_session_set_ssrc(pSession, nSsrc);
    // oRTP 5 reuses addresses by default, which would let two sessions share a port silently.
    rtp_session_set_reuseaddr(pSession, FALSE);
    bool bOk = rtp_session_set_local_addr(pSession, szLocal, aServerPorts[0], aServerPorts[1]) == 0 &&
               rtp_session_set_remote_addr(pSession, szPeer, aClientPorts[0]) == 0 &&
               rtp_session_set_payload_type(pSession, nPt) == 0;
    if (!bOk) {
        destroy_session(pSession, pProfile);
        return -1;
    }
    rtp_session_set_symmetric_rtp(pSession, 0);
    rtp_session_set_jitter_compensation(pSession, 0);
    rtp_session_set_dscp(pSession, kDscpExpedited);
    // The PLAY reply announces seq=0 and rtptime=0.
    rtp_session_set_seq_number(pSession, 0);
    return 0;
}

// One video packet to every playing client with a video session; the caller holds the lock.
void send_video_packet(std::uint8_t* pPayload, int nLen, bool bMarker, std::uint64_t nNowMs, int nFirstType) {
    auto& st = rtsp_state();
    for (auto& c : st.aClients) {
        if (c.bPlaying == 0 || c.pVideoSession == nullptr) continue;
        if (c.nVideoPackets == 0 && nFirstType != 7) continue;  // waits for a frame that starts with an SPS
        // The first packet sets the time-stamp origin (a capture time of 0 ms included).
        std::uint32_t nTs = 0;
        if (++c.nVideoPackets == 1) {
            c.nFirstVideoMs = nNowMs;
        } else {
            nTs = static_cast<std::uint32_t>((nNowMs - c.nFirstVideoMs) * 90u);
        }
        mblk_t* mp = rtp_session_create_packet_with_data(c.pVideoSession, pPayload, static_cast<std::size_t>(nLen),
                                                         nullptr);
        if (mp == nullptr) continue;
        rtp_set_payload_type(mp, RTSP_VIDEO_PT);
        rtp_set_markbit(mp, bMarker ? 1 : 0);
        rtp_session_sendm_with_ts(c.pVideoSession, mp, nTs);
    }
}

// Finds the first NAL unit of a slice or parameter set and sends everything from its header to
// the end of the data; further NAL units of the access unit travel inside it.
void send_nals_locked(std::uint8_t* p, int nLen, std::uint64_t nNowMs, bool bMarker, int nFirstType) {
    int nPos = 0;
    int r = nLen;
    while (r > 5) {
        if (p[nPos] == 0 && p[nPos + 1] == 0 && p[nPos + 2] == 1) {
            const int t = p[nPos + 3] & 0x1F;
            if (t >= 1 && t <= 23) break;
        }
        ++nPos;
        --r;
    }
    if (r <= 5) return;  // no NAL unit worth sending
    std::uint8_t* pNal = p + nPos + 3;
    const int nSize = r - 3;
    if (nSize <= kMaxSinglePayload) {
        send_video_packet(pNal, nSize, bMarker, nNowMs, nFirstType);
        return;
    }
    const std::uint8_t nHeader = pNal[0];
    const auto nIndicator = static_cast<std::uint8_t>((nHeader & 0x60) | 28);
    const int nRest = nSize - 1;
    // A unit that would fit one fragment is cut in two: a fragment may not carry both S and E.
    const int nPiece = nRest <= kMaxFuPiece ? (nRest + 1) / 2 : kMaxFuPiece;
    std::uint8_t* pRest = pNal + 1;
    for (int nOff = 0; nOff < nRest;) {
        const int n = std::min(nPiece, nRest - nOff);
        const bool bFirst = nOff == 0;
        const bool bLast = nOff + n >= nRest;
        std::uint8_t* pPiece = pRest + nOff;
        // The two bytes in front of the piece were sent already (or are the start code's 01 and
        // the NAL header of the first piece).
        pPiece[-2] = nIndicator;
        pPiece[-1] = static_cast<std::uint8_t>((nHeader & 0x1F) | (bFirst ? 0x80 : 0) | (bLast ? 0x40 : 0));
        send_video_packet(pPiece - 2, n + 2, bLast && bMarker, nNowMs, nFirstType);
        nOff += n;
    }
}

}  // namespace

void rtsp_rtp_init() {
    std::call_once(g_rtpOnce, [] {
        ortp_init();
        const std::vector<int> before = plat_thread_ids();
        ortp_scheduler_init();
        plat_thread_name_new(before, "ortp_scheduler");
        // Errors only, for the library's own domain and the default one.
        ortp_set_log_level_mask("ortp", ORTP_ERROR | ORTP_FATAL);
        ortp_set_log_level_mask(nullptr, ORTP_ERROR | ORTP_FATAL);
        g_aacPayload.type = PAYLOAD_AUDIO_PACKETIZED;
        g_aacPayload.clock_rate = 90000;
        g_aacPayload.mime_type = g_szAacMime;
        rtp_profile_set_payload(&av_profile, RTSP_VIDEO_PT, &payload_type_h264);
        rtp_profile_set_payload(&av_profile, RTSP_AUDIO_PT, &g_aacPayload);
    });
}

RtspClient* rtsp_get_client(int nSlot) {
    if (nSlot < 0 || nSlot >= RTSP_MAX_CONNS) return nullptr;
    return &rtsp_state().aClients[static_cast<std::size_t>(nSlot)];
}

void rtsp_set_video_ssrc(RtspClient* pClient, std::uint32_t nSsrc) {
    if (pClient == nullptr) return;
    std::lock_guard lock(rtsp_state().clientLock);
    pClient->nVideoSsrc = nSsrc;
}

void rtsp_set_audio_ssrc(RtspClient* pClient, std::uint32_t nSsrc) {
    if (pClient == nullptr) return;
    std::lock_guard lock(rtsp_state().clientLock);
    pClient->nAudioSsrc = nSsrc;
}

int rtsp_open_video_session(RtspClient* pClient, const char* szLocal, const char* szPeer, const int aServerPorts[2],
                            const int aClientPorts[2]) {
    if (pClient == nullptr) return 0;
    std::lock_guard lock(rtsp_state().clientLock);
    return open_session(pClient->pVideoSession, pClient->pVideoProfile, pClient->nVideoSsrc, RTSP_VIDEO_PT, szLocal,
                        szPeer, aServerPorts, aClientPorts);
}

int rtsp_open_audio_session(RtspClient* pClient, const char* szLocal, const char* szPeer, const int aServerPorts[2],
                            const int aClientPorts[2]) {
    if (pClient == nullptr) return 0;
    std::lock_guard lock(rtsp_state().clientLock);
    return open_session(pClient->pAudioSession, pClient->pAudioProfile, pClient->nAudioSsrc, RTSP_AUDIO_PT, szLocal,
                        szPeer, aServerPorts, aClientPorts);
}

void rtsp_set_playing(int nSlot) {
    RtspClient* c = rtsp_get_client(nSlot);
    if (c == nullptr) return;
    std::lock_guard lock(rtsp_state().clientLock);
    c->bPlaying = 1;
}

int rtsp_check_rtcp_alive(int nSlot) {
    RtspClient* c = rtsp_get_client(nSlot);
    if (c == nullptr) return 0;
    std::lock_guard lock(rtsp_state().clientLock);
    if (c->pVideoSession == nullptr) return 0;
    // oRTP 5 keeps no arrival time of the last receiver report: watch the count of received
    // RTCP reports and stamp the time here when it rises.
    const rtp_stats_t* pStats = rtp_session_get_stats(c->pVideoSession);
    const std::uint64_t nCount = pStats != nullptr ? pStats->recv_rtcp_packets : 0;
    const bool bAlive = nCount != c->nRtcpRrCount;
    if (bAlive) {
        c->nRtcpRrCount = nCount;
        c->nRtcpRrSecs = static_cast<std::uint32_t>(rtsp_now_secs());
    }
    return bAlive ? 1 : 0;
}

void rtsp_release_client(int nSlot) {
    auto& st = rtsp_state();
    RtspClient* c = rtsp_get_client(nSlot);
    if (c == nullptr) return;
    std::lock_guard lock(st.clientLock);
    const int n = st.nClientCount.load();
    st.nClientCount.store(n > 0 ? n - 1 : 0);
    destroy_session(c->pVideoSession, c->pVideoProfile);
    destroy_session(c->pAudioSession, c->pAudioProfile);
    *c = RtspClient{};
}

std::uint64_t rtsp_get_dropped_audio() { return rtsp_state().nDroppedAudio.load(); }

void rtsp_send_audio_frame(const std::uint8_t* pData, int nLen) {
    auto& st = rtsp_state();
    if (nLen <= 0 || nLen > RTSP_AUDIO_BUF_SIZE) {
        st.nDroppedAudio.fetch_add(1);
        return;
    }
    std::memcpy(g_aAudioBuf.data(), pData, static_cast<std::size_t>(nLen));
    std::lock_guard lock(st.clientLock);
    for (auto& c : st.aClients) {
        if (c.bPlaying == 0 || c.pAudioSession == nullptr) continue;
        mblk_t* mp = rtp_session_create_packet_with_data(c.pAudioSession, g_aAudioBuf.data(),
                                                         static_cast<std::size_t>(nLen), nullptr);
        if (mp != nullptr) {
            rtp_set_payload_type(mp, RTSP_AUDIO_PT);
            rtp_set_markbit(mp, 1);
            rtp_session_sendm_with_ts(c.pAudioSession, mp, static_cast<std::uint32_t>(c.nAudioFrames * kAudioFrameTicks));
        }
        ++c.nAudioFrames;
    }
}

void rtsp_send_nal(std::uint8_t* pData, int nLen, std::uint64_t nTimeMs, int bMarker, int nFirstNalType) {
    if (pData == nullptr || nLen <= 0) return;
    std::lock_guard lock(rtsp_state().clientLock);
    send_nals_locked(pData, nLen, nTimeMs, bMarker != 0, nFirstNalType);
}

void rtsp_send_frame(const RtspFrame* pFrame) {
    auto& st = rtsp_state();
    if (pFrame == nullptr || st.nClientCount.load() == 0) return;
    if (pFrame->nLen < 1 || pFrame->nLen > RTSP_FRAME_MAX || pFrame->pData == nullptr) {
        rtsp_set_error(RTSP_ERR_FRAME_TOO_BIG);
        return;
    }
    if (pFrame->nKind == RTSP_FRAME_AUDIO) {
        rtsp_send_audio_frame(pFrame->pData, pFrame->nLen);
        return;
    }
    if (pFrame->nKind != RTSP_FRAME_VIDEO || !st.pFrameBuf) return;
    std::uint8_t* pCopy = st.pFrameBuf.get() + 32;
    std::memcpy(pCopy, pFrame->pData, static_cast<std::size_t>(pFrame->nLen));
    EsNalInfo info{};
    if (es_find_nal_unit(pCopy, pFrame->nLen, &info) < 0) {
        rtsp_set_error(RTSP_ERR_NO_NAL);
        return;
    }
    const std::uint64_t nNowMs = pFrame->nTime / 1000u;
    std::lock_guard lock(st.clientLock);
    send_nals_locked(pCopy, pFrame->nLen, nNowMs, true, info.nNalType);
}
