/*
 * Runs a background thread that prints the system's statistics at a fixed interval and beats the
 * watchdog. It also offers that print as systemDump_print_all, which the module list registers as
 * the fatal-signal dump. The thread waits for the running state. Then, every half second, it reads
 * the wall-clock seconds and dumps once they pass the next mark.
 */
#include "systemDump.h"

#include "audio_capture.h"
#include "file_bits_uvc.h"
#include "membuf.h"
#include "msgq.h"
#include "osa.h"
#include "process.h"
#include "sys.h"
#include "wdt.h"
#include "wdt_msg.h"

#include <cstdint>
#include <sys/time.h>

namespace {

struct DumpState {
    OSA_ThrHndl thread;
    std::int64_t nLastTick = 0;
    int nLoops = 0;
};
DumpState g_dump;

constexpr int kDumpIntervalSec = 19;  // "greater than" the mark: one dump every 20 s
constexpr long kLoopSleepUs = 500000;

std::int64_t wall_seconds() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return tv.tv_sec;
}

void* systemDump_thread(void*) {
    sys_wait_running();
    // The mark starts at 19 wall-clock seconds, so any clock already past that dumps on the first
    // pass.
    std::int64_t nNextDump = kDumpIntervalSec;
    for (;;) {
        ++g_dump.nLoops;
        const std::int64_t nNow = wall_seconds();
        if (nNow > nNextDump) {
            systemDump_print_all();
            nNextDump = nNow + kDumpIntervalSec;
        }
        sys_sleep_us(kLoopSleepUs);
        wdt_heartbeat(msgq_lookup(MSGQ_WDT), WDT_ID_SYSTEM_DUMP, g_dump.nLastTick, g_dump.nLoops);
    }
    return nullptr;
}

}  // namespace

void systemDump_create() {
    g_dump = DumpState{};
    sys_thread_create(&g_dump.thread, systemDump_thread, 1, nullptr, "systemDump", "systemDump_create", 145,
                      "systemDump_thread");
}

void systemDump_print_all() {
    wdt_print_stats();
    file_bits_print_stats();
    audio_capture_print_stats();
    membuf_reset_stats();
    sys_hook_dump(nullptr);
}
