// The streaming server's state, shared by its source files only.
#pragma once

#include "osa.h"
#include "rtsp_internal.h"

#include <atomic>
#include <climits>
#include <memory>
#include <mutex>

struct RtspServerState {
    OSA_ThrHndl hThread;
    RtspModuleCtx* pCtx;
    std::uint32_t nHeartbeat;
    std::int64_t nLastTick;  // the watchdog tick of the last heartbeat
    std::uint16_t nPort;
    int nListenFd;
    std::atomic<int> nClientCount;
    std::unique_ptr<std::uint8_t[]> pFrameBuf;  // the frame copy, used from its 33rd byte on
    std::array<RtspConn, RTSP_MAX_CONNS> aConns;
    std::array<RtspClient, RTSP_MAX_CONNS> aClients;
    std::atomic<std::uint32_t> nSsrc;
    std::atomic<int> nError;
    std::atomic<std::uint64_t> nDroppedAudio;
    // The client table is shared by the server thread (SETUP, PLAY, release, liveness) and the
    // distributor's thread (every frame).
    std::mutex clientLock;
    std::atomic<RtspClockFn> pClock;
    std::int64_t nListenTriedAt;  // the second of the last attempt while the port could not be taken
};

RtspServerState& rtsp_state();

// The word and decimal number at the first szName in the (confined) request: 0, -1 when szName
// is missing, -2 when no number follows. A number outside 32 bits reads as
// RTSP_NUMBER_OUT_OF_RANGE, never as a wrapped value.
inline constexpr long RTSP_NUMBER_OUT_OF_RANGE = static_cast<long>(INT32_MAX) + 1;
int rtsp_read_header_number(const RtspConn* pConn, const char* szName, long* pValue);

// A NUL inside a message header.
inline constexpr int RTSP_MSG_NUL = -2;
// Frames the first buffered message: 1 (complete; its header and body lengths, the NULs that
// trail the body counted in), 0 (not yet), -1 (invalid Content-Length) or RTSP_MSG_NUL.
int rtsp_frame_msg(const RtspConn* pConn, int* pHeaderLen, int* pBodyLen);

// Lines of the replies.
inline constexpr const char* RTSP_SERVER_LINE =
    "Server: Tevik/1.6.8 (Build/480.88; Platform/Linux; Release/Norvo; state/beta; )";
