// The RTSP/RTP streaming server: RTSP 1.0 control on the configured port (eight connection
// slots), one unicast RTP session per track and client through oRTP, and the frame feed that
// the distributor calls for every video and audio frame.
#pragma once

#include <cstdint>

// Usable bytes of one frame (the server keeps 32 in front of its copy).
inline constexpr int RTSP_FRAME_MAX = 2073600 - 32;
inline constexpr int RTSP_VIDEO_PT = 96;
inline constexpr int RTSP_AUDIO_PT = 97;

// The server's last error (rtsp_get_error).
inline constexpr int RTSP_ERR_FRAME_TOO_BIG = 0x1001;
inline constexpr int RTSP_ERR_NO_NAL = 0x1002;
inline constexpr int RTSP_ERR_TOO_MANY_CLIENTS = 0x1003;
inline constexpr int RTSP_ERR_SOCKET = 0x1004;
inline constexpr int RTSP_ERR_BIND = 0x1005;
inline constexpr int RTSP_ERR_NONBLOCK = 0x1006;
inline constexpr int RTSP_ERR_LISTEN = 0x1007;
inline constexpr int RTSP_ERR_NO_MEMORY = 0x1008;

inline constexpr std::uint32_t RTSP_FRAME_AUDIO = 1;
inline constexpr std::uint32_t RTSP_FRAME_VIDEO = 2;

struct RtspFrame {
    std::int32_t nLen;
    std::uint32_t nKind;
    std::uint64_t nTime;  // capture time in microseconds
    const std::uint8_t* pData;
};

// Sets up the server's state and context record and starts rtsp_server_thread: 0, or the thread
// library's error when the thread cannot be started.
int rtsp_server_create();
// Connections that have set up a session (0..8); never fails.
int rtsp_get_client_count();
// The last RTSP_ERR_* the server met, 0 when none; never fails.
int rtsp_get_error();
// Sends one frame to every playing client (distributor's thread). Nothing to send when no client
// is set up; a frame outside 1..RTSP_FRAME_MAX bytes sets RTSP_ERR_FRAME_TOO_BIG, a video frame
// without a start code RTSP_ERR_NO_NAL, and is dropped.
void rtsp_send_frame(const RtspFrame* pFrame);
