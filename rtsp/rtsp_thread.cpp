// The server thread: prepares before the system is live, waits for the stream header, then
// serves every 10 ms and proves its liveness to the watchdog.
#include "msgq.h"
#include "process.h"
#include "rtsp_es_parse.h"
#include "rtsp_state.h"
#include "settings.h"
#include "sys.h"
#include "wdt_msg.h"

#include <cstdio>

static_assert(sizeof(RtspModuleCtx) <= MOD_CTX_SIZE);

namespace {

void heartbeat(RtspServerState& st) {
    wdt_heartbeat(st.pCtx != nullptr ? st.pCtx->hWdt : msgq_lookup(MSGQ_WDT), WDT_ID_RTSP, st.nLastTick, st.nHeartbeat);
}

}  // namespace

void* rtsp_server_thread(void* /*pCtx*/) {
    auto& st = rtsp_state();
    rtsp_server_prepare(settings_get_v_port());
    sys_wait_running();
    while (rtsp_get_stream_header_len() <= 0) {
        sys_sleep_us(200000);
        heartbeat(st);
    }
    rtsp_server_begin_serving();
    for (;;) {
        rtsp_server_poll();
        sys_sleep_us(10000);
        heartbeat(st);
    }
    return nullptr;
}

int rtsp_server_create() {
    auto& st = rtsp_state();
    rtsp_server_init();
    st.pCtx = static_cast<RtspModuleCtx*>(sys_get_module_ctx(MOD_SLOT_RTSP));
    if (st.pCtx != nullptr) {
        st.pCtx->hRtspIn = msgq_lookup(MSGQ_RTSP_IN);
        st.pCtx->hWdt = msgq_lookup(MSGQ_WDT);
    }
    const int r = sys_thread_create(&st.hThread, rtsp_server_thread, 2, st.pCtx, "rtsp_server", "rtsp_server_create",
                                    1712, "rtsp_server_thread");
    return r != OSA_SOK ? r : 0;
}
