// The distributor's module creation and thread; the window and the recording live beside it.
#include "muxer_internal.h"

#include "osa.h"
#include "process.h"
#include "settings.h"
#include "sys.h"
#include "wdt_msg.h"

#include <cstdio>
#include <sys/select.h>

namespace {

// Handle of the distributor thread, filled by sys_thread_create in muxer_create.
OSA_ThrHndl g_hThread;

} // namespace

void* muxer_thread(void* pArg) {
    auto* pCtx = static_cast<MuxerCtx*>(pArg);
    // The state is set up again here with the depth the pre-record setting maps to, after
    // muxer_create set it up with depth 6.
    muxer_state_init(pCtx, muxer_depth_from_code(settings_get_prerecord_depth()));
    if (pCtx == nullptr || pCtx->pWorkBuf == nullptr) return nullptr;
    // No queue is touched before the system reports it is running.
    sys_wait_running();
    std::uint32_t nLoops = 0;
    std::int64_t nLastTick = 0;
    for (;;) {
        // At most one command is taken per pass, ahead of the frames.
        if (muxer_poll_commands(pCtx->pQCmd) != 0) {
            void* pMsg = nullptr;
            if (msgq_get(pCtx->pQCmd, &pMsg) == 0) muxer_handle_command(static_cast<MsgqMsg*>(pMsg));
        }
        const int nFd = msgq_get_fd(pCtx->pQFrames);
        fd_set set;
        FD_ZERO(&set);
        FD_SET(nFd, &set);
        timeval tv{};
        // While a recording is open the wait is 3 ms, so frames leave quickly; otherwise it is 1
        // s, so without frames the idle pass runs about once a second.
        if (muxer_get_recording() != nullptr) tv.tv_usec = 3000;
        else tv.tv_sec = 1;
        const int rc = select(nFd + 1, &set, nullptr, nullptr, &tv);
        // A failed select skips the frames, the idle pass and the pause, and goes straight to the
        // heartbeat.
        if (rc >= 0) {
            if (rc > 0 && FD_ISSET(nFd, &set)) {
                muxer_count_batch();
                // The count is taken once, so messages that arrive during the loop wait for the
                // next pass.
                const int n = msgq_count(pCtx->pQFrames);
                for (int i = 0; i < n; ++i) {
                    void* pMsg = nullptr;
                    if (msgq_get(pCtx->pQFrames, &pMsg) != 0 || pMsg == nullptr) continue;
                    muxer_dispatch_frame(static_cast<MembufDesc*>(pMsg));
                }
            } else {
                muxer_idle_pass();
            }
            sys_sleep_us(3000);
        }
        ++nLoops;
        // The heartbeat goes out on every pass, whatever select returned.
        wdt_heartbeat(pCtx->pQWdt, WDT_ID_MUXER, nLastTick, nLoops);
    }
    return nullptr;
}

int muxer_create() {
    auto* pCtx = static_cast<MuxerCtx*>(sys_get_module_ctx(MOD_SLOT_MUXER));
    // The work buffer is derived from the large contiguous memory plus the distributor's offset,
    // only when it is not set yet.
    if (pCtx != nullptr && pCtx->pWorkBuf == nullptr && sys_get_cmem_large_virt() != nullptr)
        pCtx->pWorkBuf = static_cast<unsigned char*>(sys_get_cmem_large_virt()) + SYS_DISTRIBUTOR_OFFSET;
    // The work buffer is set by the system context set-up before any module exists; without it
    // the distributor has nothing to work in, and start-up cannot go on.
    while (pCtx == nullptr || pCtx->pWorkBuf == nullptr) sys_sleep_us(500000);
    muxer_state_init(pCtx, 6);
    // The queues are looked up before the thread starts, so its loop finds them set.
    pCtx->pQFrames = msgq_lookup(MSGQ_MUXER_FRAMES);
    pCtx->pQAux = msgq_lookup(MSGQ_MUXER_AUX);
    pCtx->pQCmd = msgq_lookup(MSGQ_MUXER_CMD);
    pCtx->pQWdt = msgq_lookup(MSGQ_WDT);
    const int rc = sys_thread_create(&g_hThread, muxer_thread, 6, pCtx, "muxer", "muxer_create", 2131, "muxer_thread");
    return rc != OSA_SOK ? rc : 0;
}
