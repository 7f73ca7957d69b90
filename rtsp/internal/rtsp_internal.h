// The streaming server's own records and functions, shared by its source files and its tests.
#pragma once

#include "rtsp_server.h"

#include <array>
#include <cstdint>

struct MsgQ;
struct _RtpSession;
struct _RtpProfile;

inline constexpr int RTSP_MAX_CONNS = 8;
inline constexpr int RTSP_BUF_SIZE = 2048;
inline constexpr int RTSP_FRAME_BUF_SIZE = RTSP_FRAME_MAX + 32;  // the frame copy
inline constexpr int RTSP_AUDIO_BUF_SIZE = 1600;
inline constexpr int RTSP_LIVENESS_SECS = 20;
// A connection that has not completed a SETUP this long after its connect gives its slot up
// when all eight are taken, whatever it sends meanwhile.
inline constexpr int RTSP_SETUP_GRACE_SECS = 5;
inline constexpr int RTSP_NO_SLOT = 9;

enum RtspState : int { RTSP_STATE_INIT = 0, RTSP_STATE_READY = 1, RTSP_STATE_PLAYING = 2 };

enum RtspMethod : int {
    RTSP_METHOD_DESCRIBE = 0,
    RTSP_METHOD_ANNOUNCE = 1,
    RTSP_METHOD_GET_PARAMETERS = 2,
    RTSP_METHOD_OPTIONS = 3,
    RTSP_METHOD_PAUSE = 4,
    RTSP_METHOD_PLAY = 5,
    RTSP_METHOD_RECORD = 6,
    RTSP_METHOD_REDIRECT = 7,
    RTSP_METHOD_SETUP = 8,
    RTSP_METHOD_SET_PARAMETER = 9,
    RTSP_METHOD_TEARDOWN = 10,
};

struct RtspConn {
    int nFd;  // 0 = slot free
    std::array<char, RTSP_BUF_SIZE + 1> szRequest;
    int nRequestLen;
    std::array<char, RTSP_BUF_SIZE + 1> szReply;
    int nReplyLen;
    std::uint32_t nCSeq;
    int nState;
    std::int64_t nLastActive;
    std::int64_t nAcceptedAt;  // wall-clock seconds of the connect
    std::int32_t nSessionId;   // -1 = none yet
    std::uint32_t nSsrc;
};

struct RtspClient {
    _RtpSession* pVideoSession;
    _RtpProfile* pVideoProfile;
    _RtpSession* pAudioSession;
    _RtpProfile* pAudioProfile;
    std::uint32_t nRtcpSrSecs;
    std::uint32_t nRtcpRrSecs;    // when the receiver-report count last rose
    std::uint64_t nRtcpRrCount;   // RTCP reports received on the video session at the last check
    std::uint32_t nVideoSsrc;
    std::uint32_t nAudioSsrc;
    std::uint64_t nFirstVideoMs;
    std::uint64_t nVideoPackets;
    std::uint64_t nAudioFrames;
    std::uint8_t bPlaying;
};

// The module context record of MOD_SLOT_RTSP. The system context set-up keeps the 4 MiB block's
// addresses behind the queue handles; the server does not use them.
struct RtspModuleCtx {
    MsgQ* hRtspIn;
    MsgQ* hWdt;
    void* pBlockVirt;
    std::uint32_t nBlockPhys;
};

// --- server core ---
void* rtsp_server_thread(void* pCtx);
void rtsp_set_error(int nError);
std::uint16_t rtsp_get_port();
std::uint32_t rtsp_get_ssrc();
int rtsp_find_free_conn(const RtspConn* pConns);
void rtsp_init_conn(RtspConn* pConn, int nFd);
int rtsp_get_conn_index(const RtspConn* pConn);
int rtsp_any_conn_open(const RtspConn* pConns);
void rtsp_serve_all(RtspConn* pConns);
int rtsp_serve_conn(RtspConn* pConn);
int rtsp_queue_reply(const char* pData, int nLen, RtspConn* pConn);
int tcp_listen(std::uint16_t nPort);
int tcp_accept(int nFd);
int tcp_read(int nFd, void* pBuf, int n);
int tcp_write(int nFd, const void* pBuf, int n);

// The steps of the server thread, also driven directly by the tests.
int rtsp_server_init();                       // module state, tables, buffers
int rtsp_server_prepare(std::uint16_t nPort);  // listening socket, RTP library, SSRC
void rtsp_server_begin_serving();              // keeps the stream header for the SDP
void rtsp_server_poll();                       // one pass: at most one accept, then every slot
void rtsp_server_shutdown();                   // closes every slot and the listening socket
RtspConn* rtsp_get_conns();
// Wall-clock seconds; tests may install their own clock (NULL restores the real one).
using RtspClockFn = std::int64_t (*)();
void rtsp_set_clock(RtspClockFn pClock);
std::int64_t rtsp_now_secs();

// --- messages and state machine ---
int rtsp_handle_input(RtspConn* pConn);
int RTSP_full_msg_rcvd(RtspConn* pConn);
void rtsp_get_msg_len(int* pHeaderLen, int* pBodyLen, const RtspConn* pConn);
void rtsp_discard_msg(RtspConn* pConn);
void rtsp_remove_msg(int n, RtspConn* pConn);
int rtsp_parse_request(RtspConn* pConn);
int rtsp_parse_response(std::uint32_t* pCode, char* szText, RtspConn* pConn);
void rtsp_dispatch_method(RtspConn* pConn, int nMethod);
int rtsp_send_error(int nCode, const char* szExtra, RtspConn* pConn);
const char* rtsp_get_status_phrase(int nCode);
void rtsp_add_date_header(char* szText, int bBlankLine);
void rtsp_add_expires_header(char* szText, int bBlankLine);
void rtsp_add_last_modified_header(char* szText, int bBlankLine);
int rtsp_parse_url(const char* szUrl, char* szHost, std::uint16_t* pPort, char* szPath);

// --- method handlers and SDP ---
// Each handler: 0 when it accepted the request and queued its 200 reply; negative after an error
// reply, or its reply builder's -4 when the 200 reply found no room in the reply queue (the
// handler then changes nothing: a SETUP opens or replaces no session, a PLAY starts no media).
int rtsp_handle_options(RtspConn* pConn);
int rtsp_handle_describe(RtspConn* pConn);
int rtsp_handle_setup(RtspConn* pConn, int** ppState);
int rtsp_handle_play(RtspConn* pConn);
int rtsp_handle_teardown(RtspConn* pConn);
// The 200 replies, queued on the connection: 0, or -4 when it could not be queued (or, for
// DESCRIBE, allocated: answered with 500). The connection record is also the session's state
// record: SETUP and PLAY show its session number and SSRC.
int rtsp_send_options_reply(RtspConn* pConn, std::uint32_t nCSeq);
int rtsp_send_describe_reply(RtspConn* pConn, const char* szHost, const char* szPath, const char* szSdp);
int rtsp_send_setup_reply(RtspConn* pConn, const char* szHost, int bVideo, int nClientRtpPort, int nServerRtpPort);
int rtsp_send_play_reply(RtspConn* pConn, const char* szHost, const char* szPath);
int rtsp_send_teardown_reply(RtspConn* pConn, long nSession, std::uint32_t nCSeq);
int rtsp_build_sdp(int nTrack, const char* szHost, char* szOut, int nOutSize);
int rtsp_get_video_port_base();
int rtsp_get_audio_port_base();
void rtsp_get_server_ports(int nSlot, int bVideo, int aPorts[2]);
const char* rtsp_get_wlan_ip();
const char* rtsp_get_multicast_addr();

// --- RTP sessions and packetisation ---
void rtsp_send_audio_frame(const std::uint8_t* pData, int nLen);
void rtsp_send_nal(std::uint8_t* pData, int nLen, std::uint64_t nTimeMs, int bMarker, int nFirstNalType);
RtspClient* rtsp_get_client(int nSlot);
void rtsp_set_video_ssrc(RtspClient* pClient, std::uint32_t nSsrc);
void rtsp_set_audio_ssrc(RtspClient* pClient, std::uint32_t nSsrc);
int rtsp_open_video_session(RtspClient* pClient, const char* szLocal, const char* szPeer, const int aServerPorts[2],
                            const int aClientPorts[2]);
int rtsp_open_audio_session(RtspClient* pClient, const char* szLocal, const char* szPeer, const int aServerPorts[2],
                            const int aClientPorts[2]);
void rtsp_set_playing(int nSlot);
int rtsp_check_rtcp_alive(int nSlot);
void rtsp_release_client(int nSlot);
void rtsp_rtp_init();  // RTP library start-up, once per process
std::uint64_t rtsp_get_dropped_audio();
