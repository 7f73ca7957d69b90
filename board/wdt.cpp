// Watchdog supervisor thread. Every 20 ms: check the microcontroller, poll its link every 25th
// tick, write out one debug-log entry, step the GPIO lines while all clients are alive, drain
// the mailbox, publish the second in nWdtTick and decide whether the next tick kicks.
#include "wdt_internal.h"

#include "gpio_internal.h"
#include "msgq.h"
#include "oballoc.h"
#include "osa.h"
#include "process.h"
#include "shell.h"
#include "sys_boot.h"
#include "sys.h"
#include "sysops.h"
#include "debuglog.h"
#include "uart_mcu_internal.h"
#include "wdt_msg.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <sys/time.h>


namespace {

constexpr int kClients = WDT_ID_COUNT;   // ids 0..15 must all be alive
constexpr int kSlots = WDT_ID_COUNT + 1; // id 16 is stored but not counted
constexpr std::int64_t kAliveSec = 60;
constexpr long kTickUs = 20000;
constexpr unsigned kPollEvery = 25;
constexpr unsigned kMcuMissingWarn = 1000;
constexpr unsigned kTerminalSleepSec = 10;

// The module's context slot record.
struct WdtCtx {
    MsgQ* pQWdt;
};
static_assert(sizeof(WdtCtx) <= MOD_CTX_SIZE);

struct WdtTask {
    OSA_ThrHndl thread;
    WdtCtx* pCtx = nullptr;
    // Read by the GPIO step decision here and by diagnostics elsewhere.
    std::atomic<int> bKickWdt{0};
    std::atomic<std::int64_t> nStartSec{0};
    int nTickCount = 0;
    // Written by this thread, read by the statistics printer on its own thread.
    std::array<std::atomic<int>, kSlots> nLastValue{};
    std::array<std::atomic<std::int64_t>, kSlots> nHeartbeatSec{};
    McuUart* pMcu = nullptr;
    std::atomic<std::int64_t> nRebootStartSec{0};
    std::atomic<std::int64_t> nRebootDoneSec{0};
    unsigned nMcuMissing = 0;
    unsigned nPollCount = 0;
};
WdtTask wdtTask;

std::atomic<std::uint8_t> bMcuAlive{1};
std::atomic<WdtClockFn> g_pClock{nullptr};

WdtTime wall_clock() {
    const WdtClockFn pClock = g_pClock.load();
    if (pClock != nullptr) {
        return pClock();
    }
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return WdtTime{tv.tv_sec, static_cast<long>(tv.tv_usec)};
}

[[noreturn]] void wdt_power_down() {
    sys_print("WDT_POWER_DOWN wdt\n\r");
    if (wdtTask.bKickWdt != 0) {
        sys_print("WDT_POWER_DOWN wdtTask.bKickWdt\n\r");
        sys_print("wdt_power_down\n\r");
        // One step applies it: only the key module's two set-up requests ever come before it,
        // and every kicking tick since the first live one has stepped the queue.
        gpio_request(GPIO_ROW_PWR_DOWN, GPIO_MODE_ON);
        gpio_tick();
    }
    // No more ticks, mailbox reads or GPIO steps: the microcontroller removes power.
    plat_wait_for_reset("", kTerminalSleepSec);
}

[[noreturn]] void wdt_reboot() {
    const WdtTime start = wall_clock();
    wdtTask.nRebootStartSec = start.nSec;
    std::printf("WDT_REBOOT [%lld.%06ld]\n\r", static_cast<long long>(start.nSec), start.nUsec);
    std::fflush(stdout);
    wdtTask.bKickWdt = 0;
    plat_system("/sbin/ifconfig wlan0 down > /dev/null &");
    sys_print("Remove Module\n\r");
    sys_usb_power_off();
    sys_print("Done\n\r");
    gpio_stop_blink(GPIO_ROW_WDT_KICK);
    const WdtTime done = wall_clock();
    wdtTask.nRebootDoneSec = done.nSec;
    std::printf("WDT_REBOOTED [%lld.%06ld]\n\r", static_cast<long long>(done.nSec), done.nUsec);
    std::fflush(stdout);
    plat_wait_for_reset("WDT_REBOOT sleep\n\r", kTerminalSleepSec);
}

void wdt_drain(MsgQ* q, std::int64_t nNow) {
    while (msgq_count(q) > 0) {
        void* p = nullptr;
        if (msgq_get(q, &p) != 0) {
            break;  // a wake-up or a closed queue: nothing more to read this tick
        }
        if (p == nullptr) {
            continue;
        }
        const auto* pMsg = static_cast<const WdtMsg*>(p);
        switch (pMsg->nType) {
            case WDT_MSG_POWER_DOWN:
                oballoc_free(p);
                wdt_power_down();
            case WDT_MSG_REBOOT:
                oballoc_free(p);
                wdt_reboot();
            case WDT_MSG_HEARTBEAT:
                if (pMsg->nId >= 0 && pMsg->nId < kSlots) {
                    const auto nId = static_cast<std::size_t>(pMsg->nId);
                    wdtTask.nHeartbeatSec[nId] = nNow;
                    wdtTask.nLastValue[nId] = pMsg->nValue;
                }
                break;
            default:
                break;
        }
        oballoc_free(p);
    }
}

}  // namespace

void wdt_set_clock(WdtClockFn pClock) { g_pClock = pClock; }

int wdt_init() {
    wdtTask.thread = OSA_ThrHndl{};
    wdtTask.bKickWdt = 0;
    wdtTask.nStartSec = 0;
    wdtTask.nTickCount = 0;
    for (int i = 0; i < kSlots; ++i) {
        wdtTask.nLastValue[static_cast<std::size_t>(i)] = 0;
        wdtTask.nHeartbeatSec[static_cast<std::size_t>(i)] = 0;
    }
    wdtTask.pMcu = nullptr;
    wdtTask.nRebootStartSec = 0;
    wdtTask.nRebootDoneSec = 0;
    wdtTask.nMcuMissing = 0;
    wdtTask.nPollCount = 0;

    wdtTask.pCtx = static_cast<WdtCtx*>(sys_get_module_ctx(MOD_SLOT_WDT));
    if (wdtTask.pCtx == nullptr) {
        return -1;
    }
    wdtTask.pCtx->pQWdt = msgq_lookup(MSGQ_WDT);
    wdtTask.bKickWdt = 1;
    debuglog_init();
    // No handle when the port cannot be opened; the poll then has nothing to read.
    wdtTask.pMcu = uart_mcu_open();
    return 0;
}

int wdt_create() {
    const int rc = wdt_init();
    if (rc != 0) {
        return rc;
    }
    const int nThr =
        sys_thread_create(&wdtTask.thread, wdt_thread, 4, wdtTask.pCtx, "wdt", "wdt_create", 504, "wdt_thread");
    return nThr != OSA_SOK ? nThr : 0;
}

void wdt_begin() {
    const std::int64_t nNow = wall_clock().nSec;
    wdtTask.nStartSec = nNow;
    for (int i = 0; i < kClients; ++i) {
        wdtTask.nHeartbeatSec[static_cast<std::size_t>(i)] = nNow;
    }
}

void* wdt_thread(void*) {
    wdt_begin();
    sys_wait_running();
    for (;;) {
        sys_sleep_us(kTickUs);
        wdt_tick();
    }
    return nullptr;
}

void wdt_tick() {
    ++wdtTask.nTickCount;

    if (bMcuAlive != 0) {
        wdtTask.nMcuMissing = 0;
    } else if (++wdtTask.nMcuMissing > kMcuMissingWarn && wdtTask.nMcuMissing % kPollEvery == 0) {
        sys_print("Warning !!! PLEASE Check MCU\r\n");
        sys_reset_encoder_rate();
    }

    if (++wdtTask.nPollCount > kPollEvery - 1) {
        wdtTask.nPollCount = 0;
        uart_mcu_poll(wdtTask.pMcu);
    }

    debuglog_flush_one();

    if (wdtTask.bKickWdt != 0) {
        gpio_tick();
    }

    const std::int64_t nNow = wall_clock().nSec;
    wdt_drain(wdtTask.pCtx != nullptr ? wdtTask.pCtx->pQWdt : nullptr, nNow);

    const std::int64_t nSec = wall_clock().nSec;
    if (nSec != nWdtTick.load()) {
        wdtTask.nTickCount = 0;
        nWdtTick = nSec;
    }

    int nAlive = 0;
    for (int i = 0; i < kClients; ++i) {
        std::atomic<std::int64_t>& nSeen = wdtTask.nHeartbeatSec[static_cast<std::size_t>(i)];
        if (nSeen > nNow) {
            nSeen = nNow;  // the clock went back
            ++nAlive;
        } else if (nNow - nSeen < kAliveSec) {
            ++nAlive;
        }
    }
    wdtTask.bKickWdt = nAlive == kClients ? 1 : 0;
}

int wdt_get_kick() { return wdtTask.bKickWdt; }

void wdt_set_mcu_alive() { bMcuAlive = 1; }

int wdt_get_mcu_alive() { return bMcuAlive; }

void wdt_clear_mcu_alive() { bMcuAlive = 0; }

std::int64_t wdt_get_reboot_request_time() { return wdt_msg_get_reboot_sec(); }

std::int64_t wdt_get_reboot_start_time() { return wdtTask.nRebootStartSec; }

std::int64_t wdt_get_reboot_done_time() { return wdtTask.nRebootDoneSec; }

void wdt_print_stats() {
    const std::int64_t nStart = wdtTask.nStartSec;
    for (int i = 0; i < kClients; ++i) {
        const auto n = static_cast<std::size_t>(i);
        std::printf("W%02d [%lld/%d] ", i, static_cast<long long>(wdtTask.nHeartbeatSec[n] - nStart),
                    wdtTask.nLastValue[n].load());
        if (i % 4 == 3) {
            std::fputs("\r\n", stdout);
        }
    }
    std::fputs("\r\n", stdout);
    std::fflush(stdout);
}
