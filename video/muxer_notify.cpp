// What the distributor tells the controller, and the write-error report the recording path
// shares with it.
#include "muxer_internal.h"
#include "muxer_notify.h"

#include "sys.h"

#include <atomic>
#include <cstdint>
#include <ctime>

namespace {

std::atomic<MuxerCtx*> g_pCtx{nullptr};

} // namespace

void muxer_notify_set_ctx(MuxerCtx* pCtx) { g_pCtx.store(pCtx); }

// The controller is told through its command queue.
void muxer_notify_controller(int nCode, int nValue) {
    MsgQ* q = msgq_lookup(MSGQ_CTRL);
    if (q != nullptr) msgq_post(q, nCode, nValue);
}

void muxer_report_write_error() {
    const auto nSec = static_cast<std::int32_t>(time(nullptr));
    MuxerCtx* pCtx = g_pCtx.load();
    if (pCtx == nullptr || pCtx->nLastWriteErrorSec != nSec) {
        if (pCtx != nullptr) pCtx->nLastWriteErrorSec = nSec;
        muxer_notify_controller(kMuxerCtrlWriteError, nSec);
    }
    sys_sleep_us(3000);
}
