// Senders of the watchdog mailbox: heartbeats, power-down and reboot requests.
#include "wdt_msg.h"

#include "msgq.h"
#include "oballoc.h"

#include <atomic>
#include <cstdio>
#include <sys/time.h>

std::atomic<std::int64_t> nWdtTick{0};

namespace {

struct WdtMsgState {
    // Written by the senders without a lock, read by the supervisor.
    std::atomic<std::int64_t> nRebootSec{0};
    // Microseconds are stored beside the seconds, but only the seconds are read back, through
    // wdt_msg_get_reboot_sec.
    std::atomic<long> nRebootUsec{0};
};
WdtMsgState g_wdtMsg;

// nReserved is always sent as 0. A failed allocation yields null, and every sender checks for it
// before it queues anything.
WdtMsg* wdt_msg_new(int nId, int nValue, int nType) {
    auto* pMsg = static_cast<WdtMsg*>(oballoc_malloc(sizeof(WdtMsg)));
    if (pMsg == nullptr) {
        return nullptr;
    }
    pMsg->nId = nId;
    pMsg->nValue = nValue;
    pMsg->nReserved = 0;
    pMsg->nType = nType;
    return pMsg;
}

}  // namespace

int wdtSendHeartbeatCommand(MsgQ* q, int nId, int nValue) {
    WdtMsg* pMsg = wdt_msg_new(nId, nValue, WDT_MSG_HEARTBEAT);
    if (pMsg == nullptr) {
        return 0;
    }
    return msgq_put(q, pMsg);
}

void wdtSendPowerDownCommand(MsgQ* q, int nId, int nValue) {
    WdtMsg* pMsg = wdt_msg_new(nId, nValue, WDT_MSG_POWER_DOWN);
    if (pMsg == nullptr) {
        return;
    }
    // The notice is printed only once a message exists, and the result of msgq_put is discarded.
    std::printf("wdtSendPowerDownCommand\n\r");
    std::fflush(stdout);
    msgq_put(q, pMsg);
}

int wdtSendRebootCommand(MsgQ* q, int nId, int nValue) {
    WdtMsg* pMsg = wdt_msg_new(nId, nValue, WDT_MSG_REBOOT);
    if (pMsg == nullptr) {
        return 0;
    }
    // The request time is stamped before the put, so it is recorded even when msgq_put then
    // reports failure.
    timeval tv{};
    gettimeofday(&tv, nullptr);
    g_wdtMsg.nRebootSec = tv.tv_sec;
    g_wdtMsg.nRebootUsec = tv.tv_usec;
    std::printf("wdtSendRebootCommand [%lld.%06ld]\n\r", static_cast<long long>(tv.tv_sec),
                static_cast<long>(tv.tv_usec));
    std::fflush(stdout);
    return msgq_put(q, pMsg);
}

std::int64_t wdt_get_tick() { return nWdtTick.load(std::memory_order_relaxed); }

// A jump of several seconds still yields a single true. For example, with nLastTick at 100 and the
// tick at 103, the call returns true and stores 103. Before the watchdog runs, a caller starting
// from 0 sees false.
bool wdt_tick_changed(std::int64_t& nLastTick) {
    const std::int64_t nTick = wdt_get_tick();
    if (nTick == nLastTick) return false;
    nLastTick = nTick;
    return true;
}

std::int64_t wdt_msg_get_reboot_sec() { return g_wdtMsg.nRebootSec.load(); }

