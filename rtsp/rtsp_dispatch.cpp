// The per-connection state machine: every complete request of a connection is parsed and
// dispatched by the connection's state to its method handler.
#include "rtsp_state.h"

#include <cstdint>

namespace {

constexpr const char* kAcceptInit = "Accept: OPTIONS, DESCRIBE, SETUP, TEARDOWN\n";
constexpr const char* kAcceptReady = "Accept: OPTIONS, SETUP, PLAY, TEARDOWN\n";

}  // namespace

int rtsp_handle_input(RtspConn* pConn) {
    // Every complete message is handled, so a client that pipelines requests is answered.
    for (;;) {
        int h = 0, b = 0;
        const int r = rtsp_frame_msg(pConn, &h, &b);
        if (r == RTSP_MSG_NUL) return -2;
        if (r <= 0) return r;
        const int nTotal = h + b;
        // Confine every search of the handlers to this message.
        const char cSaved = pConn->szRequest[nTotal];
        pConn->szRequest[nTotal] = '\0';
        std::uint32_t nCode = 0;
        char szText[1024];
        if (rtsp_parse_response(&nCode, szText, pConn) == 0) {
            const int nMethod = rtsp_parse_request(pConn);
            if (nMethod < 0) rtsp_send_error(400, nullptr, pConn);
            else rtsp_dispatch_method(pConn, nMethod);
        }
        pConn->szRequest[nTotal] = cSaved;
        rtsp_remove_msg(nTotal, pConn);
    }
}

void rtsp_dispatch_method(RtspConn* pConn, int nMethod) {
    if (long nSession = 0; rtsp_read_header_number(pConn, "Session", &nSession) == -2) {
        rtsp_send_error(454, nullptr, pConn);
        return;
    }
    const int nState = pConn->nState;
    switch (nMethod) {
        case RTSP_METHOD_DESCRIBE:
            rtsp_handle_describe(pConn);
            break;
        case RTSP_METHOD_OPTIONS: {
            // Answered in every state without changing it; once set up, only the client's RTCP
            // counts as a sign of life.
            const std::int64_t nLastActive = pConn->nLastActive;
            rtsp_handle_options(pConn);
            if (nState != RTSP_STATE_INIT) pConn->nLastActive = nLastActive;
            break;
        }
        case RTSP_METHOD_SETUP:
            if (nState == RTSP_STATE_PLAYING) {
                rtsp_send_error(455, nullptr, pConn);
            } else {
                int* pState = nullptr;
                if (rtsp_handle_setup(pConn, &pState) == 0 && pState != nullptr) *pState = RTSP_STATE_READY;
            }
            break;
        case RTSP_METHOD_PLAY:
            if (nState == RTSP_STATE_INIT) rtsp_send_error(455, kAcceptInit, pConn);
            else if (nState == RTSP_STATE_READY) {
                if (rtsp_handle_play(pConn) == 0) pConn->nState = RTSP_STATE_PLAYING;
            } else rtsp_send_error(551, nullptr, pConn);
            break;
        case RTSP_METHOD_PAUSE:
            if (nState == RTSP_STATE_INIT) rtsp_send_error(455, kAcceptInit, pConn);
            else if (nState == RTSP_STATE_READY) rtsp_send_error(455, kAcceptReady, pConn);
            else rtsp_send_error(551, nullptr, pConn);
            break;
        case RTSP_METHOD_TEARDOWN:
            rtsp_handle_teardown(pConn);
            pConn->nState = RTSP_STATE_INIT;
            break;
        case RTSP_METHOD_ANNOUNCE:
        case RTSP_METHOD_GET_PARAMETERS:
        case RTSP_METHOD_RECORD:
        case RTSP_METHOD_REDIRECT:
        case RTSP_METHOD_SET_PARAMETER:
            rtsp_send_error(501, nState == RTSP_STATE_INIT ? kAcceptInit : kAcceptReady, pConn);
            break;
        default:
            break;
    }
}
