// The ring's module creation and thread; kept apart from the ring itself, which tests drive
// without the system context.
#include "membuf_internal.h"

#include "osa.h"
#include "process.h"
#include "sys.h"
#include "wdt_msg.h"

#include <cstdio>

namespace {

OSA_ThrHndl g_hThread;

} // namespace

void* membuf_thread(void* pArg) {
    auto* pCtx = static_cast<MembufCtx*>(pArg);
    membuf_ring_init(pCtx, pCtx->pLargeVirt, pCtx->pLargeVirt != nullptr ? MEMBUF_RING_SIZE : 0, pCtx->nLargePhys,
                     MEMBUF_BYTES_LIMIT);
    sys_wait_running();
    membuf_ring_set_dma(sys_get_dma_ch0());
    std::uint32_t nLoops = 0;
    std::int64_t nLastTick = 0;
    for (;;) {
        membuf_count_loop();
        ++nLoops;
        membuf_poll_inputs(pCtx);
        sys_sleep_us(3000);
        membuf_set_pause(sys_get_run_state() != SYS_STATE_LIVE ? 1 : 0);
        wdt_heartbeat(pCtx->pQWdt, WDT_ID_MEMBUF, nLastTick, nLoops);
    }
    return nullptr;
}

int membuf_create() {
    auto* pCtx = static_cast<MembufCtx*>(sys_get_module_ctx(MOD_SLOT_MEMBUF));
    if (pCtx == nullptr) return -1;
    // The block addresses belong to the system context set-up; when it has not copied them
    // into the record, they are read from the system services.
    if (pCtx->pLargeVirt == nullptr) {
        pCtx->pLargeVirt = static_cast<unsigned char*>(sys_get_cmem_large_virt());
        pCtx->nLargePhys = sys_get_cmem_large_phys();
        pCtx->pSmallVirt = static_cast<unsigned char*>(sys_get_cmem_small_virt());
        pCtx->nSmallPhys = sys_get_cmem_small_phys();
    }
    pCtx->pQVideo = msgq_lookup(MSGQ_MEMBUF_VIDEO);
    pCtx->pQBitsReturn = msgq_lookup(MSGQ_BITS_RETURN);
    pCtx->pQAudio = msgq_lookup(MSGQ_MEMBUF_AUDIO);
    pCtx->pQGps = msgq_lookup(MSGQ_MEMBUF_GPS);
    pCtx->pQMotion = msgq_lookup(MSGQ_MEMBUF_MOTION);
    pCtx->pQIo = msgq_lookup(MSGQ_MEMBUF_IO);
    pCtx->pQCtrl = msgq_lookup(MSGQ_MEMBUF_CTRL);
    pCtx->pQMuxerFrames = msgq_lookup(MSGQ_MUXER_FRAMES);
    pCtx->pQMuxerAux = msgq_lookup(MSGQ_MUXER_AUX);
    pCtx->pQSpare = msgq_lookup(MSGQ_MEMBUF_SPARE);
    pCtx->pQWdt = msgq_lookup(MSGQ_WDT);
    membuf_ring_init(pCtx, nullptr, 0, 0, MEMBUF_BYTES_LIMIT);
    const int rc =
        sys_thread_create(&g_hThread, membuf_thread, 6, pCtx, "membuf", "membuf_create", 1227, "membuf_thread");
    return rc != OSA_SOK ? rc : 0;
}
