// The streaming server's state: the eight connection slots and the client table, the clock, the
// error word, and the reply queue of a connection.
#include "rtsp_state.h"

#include <cstring>
#include <ctime>

namespace {

// The whole server state lives in this one object, and every rtsp_* accessor below reads or writes
// it.
RtspServerState g_rtsp{};

std::int64_t wall_clock_secs() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

RtspServerState& rtsp_state() { return g_rtsp; }

void rtsp_set_clock(RtspClockFn pClock) { g_rtsp.pClock.store(pClock); }

// A clock set through rtsp_set_clock replaces std::time; setting nullptr again returns to the wall
// clock.
std::int64_t rtsp_now_secs() {
    const RtspClockFn pClock = g_rtsp.pClock.load();
    return pClock != nullptr ? pClock() : wall_clock_secs();
}

int rtsp_get_client_count() { return g_rtsp.nClientCount.load(std::memory_order_relaxed); }
int rtsp_get_error() { return g_rtsp.nError.load(); }
void rtsp_set_error(int nError) { g_rtsp.nError.store(nError); }
std::uint16_t rtsp_get_port() { return g_rtsp.nPort; }
std::uint32_t rtsp_get_ssrc() { return g_rtsp.nSsrc.load(); }
RtspConn* rtsp_get_conns() { return g_rtsp.aConns.data(); }

int rtsp_find_free_conn(const RtspConn* pConns) {
    for (int i = 0; i < RTSP_MAX_CONNS; ++i) {
        if (pConns[i].nFd == 0) return i;
    }
    return RTSP_NO_SLOT;
}

void rtsp_init_conn(RtspConn* pConn, int nFd) {
    *pConn = RtspConn{};
    // -1 marks a connection that has not completed a SETUP, the state release_unset_conn looks for
    // when it frees a slot.
    pConn->nSessionId = -1;
    pConn->nFd = nFd;
    pConn->nLastActive = rtsp_now_secs();
    // The SETUP grace period counts from this accept time, which is also the first activity time.
    pConn->nAcceptedAt = pConn->nLastActive;
}

// Pointer subtraction, so the index is meaningful only for a pointer into aConns.
int rtsp_get_conn_index(const RtspConn* pConn) { return static_cast<int>(pConn - g_rtsp.aConns.data()); }

int rtsp_any_conn_open(const RtspConn* pConns) {
    for (int i = 0; i < RTSP_MAX_CONNS; ++i) {
        if (pConns[i].nFd != 0) return 1;
    }
    return 0;
}

int rtsp_queue_reply(const char* pData, int nLen, RtspConn* pConn) {
    // A reply that would overflow the queue is refused whole with -4; nothing of it is queued.
    if (nLen < 0 || pConn->nReplyLen + nLen > RTSP_BUF_SIZE) return -4;
    std::memcpy(pConn->szReply.data() + pConn->nReplyLen, pData, static_cast<std::size_t>(nLen));
    pConn->nReplyLen += nLen;
    // Keeps the queued text NUL-terminated, as rtsp_serve_conn also does after a partial write.
    pConn->szReply[static_cast<std::size_t>(pConn->nReplyLen)] = '\0';
    return 0;
}

