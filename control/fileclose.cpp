/*
 * Runs the worker that closes finished recordings. fileclose_init finds the module's context
 * record and its two queues, and fileclose_create then starts fileclose_thread. Once the system is
 * running, each pass takes every recording waiting on the input queue. It closes each one into a
 * name slot from a rotating table and tells the controller which slot holds the name. Between
 * passes the thread sleeps 100 ms and sends watchdog heartbeats carrying the pass count.
 * Separately, CPU shares are computed from /proc/stat as deltas against the previous sample kept
 * here.
 */
#include "fileclose_internal.h"

#include "ctrl_internal.h"

#include "msgq.h"
#include "muxer.h"
#include "process.h"
#include "sys.h"
#include "sysops.h"
#include "wdt_msg.h"

#include <array>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <sys/select.h>

namespace {

// State shared by the init, the thread and the getters: aNames holds closed files' names, nNext is
// the slot the next close fills, and anPrev holds the last accepted CPU counters.
struct FilecloseState {
    OSA_ThrHndl thread;
    FilecloseCtx* pCtx = nullptr;
    int nPasses = 0;
    std::int64_t nLastTick = 0;
    std::array<std::array<char, CTRL_NAME_SIZE>, FILECLOSE_NAMES> aNames{};
    std::atomic<int> nNext{0};
    std::array<unsigned long long, 8> anPrev{};
};
FilecloseState g_fc;

// Reports the passes counted since the previous heartbeat, then restarts the count at 1.
void heartbeat_check() {
    if (!wdt_tick_changed(g_fc.nLastTick)) return;
    wdtSendHeartbeatCommand(g_fc.pCtx->pQWdt, WDT_ID_FILECLOSE, g_fc.nPasses);
    g_fc.nPasses = 1;
}

}  // namespace

int fileclose_init() {
    g_fc.pCtx = nullptr;
    g_fc.nPasses = 0;
    g_fc.nLastTick = 0;
    g_fc.nNext = 0;
    auto* pCtx = static_cast<FilecloseCtx*>(sys_get_module_ctx(MOD_SLOT_FILECLOSE));
    if (pCtx == nullptr) return -1;
    pCtx->pQIn = msgq_lookup(MSGQ_FILECLOSE);
    pCtx->pQWdt = msgq_lookup(MSGQ_WDT);
    g_fc.pCtx = pCtx;
    return 0;
}

int fileclose_create() {
    if (fileclose_init() != 0) return -1;
    return sys_thread_create(&g_fc.thread, fileclose_thread, FILECLOSE_PRIORITY, g_fc.pCtx, "fileclose",
                             "fileclose_create", 294, "fileclose_thread");
}

// A name stays readable only until FILECLOSE_NAMES later closes reuse its slot.
const char* fileclose_get_name(int nSlot) {
    if (nSlot < 0 || nSlot >= FILECLOSE_NAMES) return nullptr;
    return g_fc.aNames[static_cast<std::size_t>(nSlot)].data();
}

int fileclose_close_one(MuxerRecording* pRec) {
    const int nSlot = g_fc.nNext;
    g_fc.nNext = (nSlot + 1) % FILECLOSE_NAMES;
    char* szName = g_fc.aNames[static_cast<std::size_t>(nSlot)].data();
    szName[0] = '\0';
    muxer_close_recording(&pRec, szName);
    plat_sync();
    control_send_cmd(0, CTRL_CMD_FILE_CLOSED, nSlot);
    return nSlot;
}

// On a queue read failure it returns -1, and the thread then starts a new pass without sleeping.
int fileclose_pass() {
    g_fc.nPasses++;
    MsgQ* q = g_fc.pCtx->pQIn;
    while (msgq_count(q) > 0) {
        void* p = nullptr;
        if (msgq_get(q, &p) != 0) return -1;
        // A null message is consumed and skipped.
        if (p != nullptr) fileclose_close_one(static_cast<MuxerRecording*>(p));
        heartbeat_check();
    }
    return 0;
}

void* fileclose_thread(void* /*pCtx*/) {
    sys_wait_running();
    for (;;) {
        if (fileclose_pass() != 0) continue;
        timeval tv{0, 100000};
        ::select(0, nullptr, nullptr, nullptr, &tv);
        heartbeat_check();
    }
    return nullptr;
}

// Reads the first line containing "cpu", which needs all eight counters. Shares are differences
// from the previous successful call. Example: user 50, nice 0, system 30 and idle 920 ticks give a
// total of 1000, so us is 5.0, sy is 3.0 and id is 92.0.
bool fileclose_cpu_shares(const char* szStat, float afShares[8]) {
    std::istringstream in(szStat != nullptr ? szStat : "");
    std::string line;
    std::array<unsigned long long, 8> an{};
    bool bFound = false;
    while (std::getline(in, line)) {
        if (line.size() > 127) line.resize(127);
        if (line.find("cpu") == std::string::npos) continue;
        bFound = std::sscanf(line.c_str(), "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &an[0], &an[1], &an[2], &an[3],
                             &an[4], &an[5], &an[6], &an[7]) == 8;
        break;
    }
    if (!bFound) return false;
    std::array<unsigned long long, 8> d{};
    unsigned long long nTotal = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        d[i] = an[i] - g_fc.anPrev[i];
        nTotal += d[i];
    }
    // With no ticks elapsed, every share comes out as 0 instead of dividing by zero.
    if (nTotal == 0) nTotal = 1;
    const float f = 100.0f / static_cast<float>(nTotal);
    // user, system, nice, idle, iowait, irq, softirq, steal
    constexpr std::array<std::size_t, 8> kOrder = {0, 2, 1, 3, 4, 5, 6, 7};
    for (std::size_t i = 0; i < 8; ++i) afShares[i] = static_cast<float>(d[kOrder[i]]) * f;
    g_fc.anPrev = an;
    return true;
}

// Prints nothing when /proc/stat cannot be read or parsed.
void fileclose_print_cpu() {
    const long nNow = static_cast<long>(std::time(nullptr));
    std::string text;
    if (!plat_read_proc("/proc/stat", text)) return;
    float af[8] = {};
    if (!fileclose_cpu_shares(text.c_str(), af)) return;
    std::printf("currentTime: [%ld]\r\n", nNow);
    std::printf("%5.1f%%us,%5.1f%%sy,%5.1f%%ni,%5.1f%%id,%5.1f%%wa,%5.1f%%hi,%5.1f%%si,%5.1f%%st\r\n", af[0], af[1], af[2],
                af[3], af[4], af[5], af[6], af[7]);
    std::fflush(stdout);
}
