// The bits-in thread and its creation; the list handling lives beside it.
#include "file_bits_in.h"

#include "link.h"
#include "msgq.h"
#include "osa.h"
#include "sys.h"
#include "wdt_msg.h"

#include <cstdio>

// Runs until a stop is requested, and marks itself stopped before returning so that
// file_bits_delete can stop waiting.
void* file_bits_in_thread(void* /*pArg*/) {
    sys_wait_running();
    std::uint32_t nLoops = 0;
    std::int64_t nLastTick = 0;
    for (;;) {
        if (file_bits_stop_requested() != 0) {
            file_bits_in_set_stopped();
            return nullptr;
        }
        // A pass with a negative result is not counted in the heartbeat's loop count.
        if (file_bits_in_pass() < 0) continue;
        ++nLoops;
        const std::int64_t nTick = nWdtTick.load();
        // One heartbeat per change of the watchdog tick, carrying the passes counted since the
        // previous one; the count then starts again from zero.
        if (nTick != nLastTick) {
            nLastTick = nTick;
            wdtSendHeartbeatCommand(file_bits_in_wdt_queue(), WDT_ID_BITS_IN, static_cast<int>(nLoops));
            nLoops = 0;
        }
    }
}

int file_bits_in_create() {
    file_bits_in_init(msgq_lookup(MSGQ_BITS_NOTIFY), msgq_lookup(MSGQ_BITS_RETURN), msgq_lookup(MSGQ_BITS_AUX),
                      msgq_lookup(MSGQ_MEMBUF_VIDEO), msgq_lookup(MSGQ_WDT));
    VencCallbacks cb;
    cb.pfnNewData = file_bits_in_notify;
    Venc_registerCallback(&cb, file_bits_in_thread_handle());
    // A failure here or at thread creation is only printed; the function still returns 0.
    if (OSA_semCreate(file_bits_in_sem(), 1, 0) != OSA_SOK) {
        std::printf(" ASSERT (%s|%s|%d)\r\n", "file_bits", "File_bitsWriteCreate", 2324);
        std::fflush(stdout);
    }
    if (OSA_thrCreate(file_bits_in_thread_handle(), file_bits_in_thread, 5, 0, nullptr) != OSA_SOK) {
        std::printf(" ASSERT (%s|%s|%d)\r\n", "file_bits", "File_bitsWriteCreate", 2333);
        std::fflush(stdout);
    }
    return 0;
}

// Requests the stop before signalling the semaphore, then polls every 10 ms; the thread and
// semaphore are deleted only once the thread reports itself stopped.
int file_bits_delete() {
    file_bits_request_stop();
    OSA_semSignal(file_bits_in_sem());
    while (file_bits_in_stopped() == 0) OSA_waitMsecs(10);
    OSA_thrDelete(file_bits_in_thread_handle());
    OSA_semDelete(file_bits_in_sem());
    return 0;
}
