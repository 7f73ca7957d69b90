// Run-time services on the system context: run state, USB hot-plug hand-off, HDMI hot-plug,
// the encoder bit rate, the media library's pool and DMA copies, the status text.
#include "sys_context.h"

#include "oballoc.h"
#include "plat_hdmi.h"
#include "settings.h"
#include "shell.h"
#include "startup.h"
#include "sys_peers.h"
#include "wdt_msg.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sys/select.h>
#include <unistd.h>

namespace {

// Set when the USB driver modules have been loaded (first insertion).
std::atomic<int> bUsbFirstInserted{0};

// Set as the recover delay by sys_usb_force_recover; the removal handler sleeps for at most this
// many seconds.
constexpr int kRecoverDelaySec = 2;
// The minimum gap, in wdt_get_tick units, between two power checks.
constexpr int kPowerCheckSec = 5;
// The 210 ms pause between the SPI register write and the HDMI output switch.
constexpr long kHdmiSettleUs = 210000;

void encoder_control(std::uint32_t nCmd, void* pPrm, std::uint32_t nSize) {
    System_linkControl(LINK_ID_ENCODER, nCmd, pPrm, nSize, 1);
}

// Copied into a 32-bit word because the link command takes a pointer and a size.
void send_mosaic_mode(int nMode) {
    std::uint32_t nWord = static_cast<std::uint32_t>(nMode);
    System_linkControl(LINK_ID_MOSAIC, MOSAIC_CMD_SET_MODE, &nWord, sizeof nWord, 1);
}

// Guards the indexes into the two-element bPresent and bWaiting arrays.
bool side_valid(int nSide) { return nSide == USB_SIDE_VIDEO || nSide == USB_SIDE_AUDIO; }

// Holds one of the context's mutexes for a scope.
struct MutexGuard {
    // The lock is released on every scope exit, including the early return inside
    // sys_pool_malloc's loop; copying is deleted so that one lock is never unlocked twice.
    explicit MutexGuard(OSA_MutexHndl& m) : m_m(m) { OSA_mutexLock(&m_m); }
    ~MutexGuard() { OSA_mutexUnlock(&m_m); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;
    OSA_MutexHndl& m_m;
};

}  // namespace

// ---- Run state ----

int sys_get_run_state() {
    const SysContext* c = sys_context();
    // Before the context exists, the state reads as STARTING.
    return c != nullptr ? c->nRunState.load() : SYS_STATE_STARTING;
}

void sys_set_run_state(int nState) {
    SysContext* c = sys_context();
    // Setting the state it already has does nothing, so the muxer status is cleared only on a real
    // change, and before the new state becomes visible.
    if (c == nullptr || c->nRunState == nState) {
        return;
    }
    sys_peer_muxer_clear_status();
    c->nRunState = nState;
}

void sys_wait_running() {
    // Polls every 100 ms and never returns if the state never reaches LIVE.
    while (sys_get_run_state() != SYS_STATE_LIVE) {
        sys_sleep_us(100000);
    }
}

int sys_is_started() {
    const SysContext* c = sys_context();
    return c != nullptr && c->nRunState != SYS_STATE_STARTING ? 1 : 0;
}

// Playback selects mosaic mode 1; every other state selects 0.
void sys_sync_mosaic_mode() { send_mosaic_mode(sys_get_run_state() == SYS_STATE_PLAYBACK ? 1 : 0); }

void sys_set_mosaic_mode(int bFlag) { send_mosaic_mode(bFlag != 0 ? 1 : 0); }

// ---- USB hot-plug ----

void sys_usb_set_present(int nPresent, int nSide) {
    // Dereferences the context unchecked, so this must only be called after the context exists;
    // the same holds for the other USB services.
    SysContext& c = *sys_context();
    // An unknown side, or a presence value other than 0 or 1, is ignored.
    if (!side_valid(nSide) || (nPresent != 0 && nPresent != 1)) {
        return;
    }
    MutexGuard g(c.usbLock);
    c.bPresent[nSide] = static_cast<std::uint8_t>(nPresent);
    // An event is raised only when both sides agree after this update. For example, with video
    // present, setting audio to 1 raises INSERTED. A mixed state leaves the pending event as it
    // was.
    if (nPresent == 1 && c.bPresent[USB_SIDE_VIDEO] && c.bPresent[USB_SIDE_AUDIO]) {
        c.nUsbEvent = USB_EVENT_INSERTED;
    } else if (nPresent == 0 && !c.bPresent[USB_SIDE_VIDEO] && !c.bPresent[USB_SIDE_AUDIO]) {
        c.nUsbEvent = USB_EVENT_REMOVED;
    }
}

void sys_usb_wait(int nSide) {
    SysContext& c = *sys_context();
    std::printf("USB_WAIT [%d]\r\n", nSide);
    std::fflush(stdout);
    // Keeps looping while nUsbReady is 1, marking this side as waiting; it ends once the removal
    // handler has cleared nUsbReady, then clears its own waiting mark and, for the video side, the
    // forced recovery.
    for (;;) {
        {
            MutexGuard g(c.usbLock);
            const int nReady = c.nUsbReady;
            if (side_valid(nSide)) {
                c.bWaiting[nSide] = 1;
            }
            if (nReady != 1) {
                if (side_valid(nSide)) {
                    c.bWaiting[nSide] = 0;
                }
                if (nSide == USB_SIDE_VIDEO) {
                    c.bForceRecover = 0;
                }
                break;
            }
        }
        // Sleeps outside the lock, so set_present and the event handler can take usbLock in
        // between checks.
        sys_sleep_us(200000);
    }
    std::printf("USB_WAIT end[%d]\r\n", nSide);
    std::fflush(stdout);
}

int sys_usb_is_waiting(int nSide) {
    SysContext& c = *sys_context();
    if (!side_valid(nSide)) {
        return 0;
    }
    MutexGuard g(c.usbLock);
    return c.bWaiting[nSide] != 0 ? 1 : 0;
}

// The lock and unlock calls must be paired by a caller that spans several steps; while locked,
// every USB service that takes usbLock blocks.
void sys_usb_lock() { OSA_mutexLock(&sys_context()->usbLock); }

void sys_usb_unlock() { OSA_mutexUnlock(&sys_context()->usbLock); }

void sys_usb_force_recover(int bFlag) {
    SysContext& c = *sys_context();
    if (bFlag != 0) {
        c.bForceRecover = 1;
        // Arms a recovery of kRecoverDelaySec for the next removal.
        c.nRecoverDelay = kRecoverDelaySec;
    } else {
        c.bForceRecover = 0;
    }
}

int sys_usb_get_recover() { return sys_context()->bForceRecover.load(); }

void sys_usb_handle_event() {
    SysContext& c = *sys_context();
    int nEvent = USB_EVENT_HANDLED;
    {
        MutexGuard g(c.usbLock);
        // Only the event is read under the lock; power switching, module loading and sleeping run
        // outside it, and the event is marked handled only once the work is done.
        nEvent = c.nUsbEvent;
    }
    if (nEvent == USB_EVENT_INSERTED) {
        sys_print("USB INSERTED Start\r\n");
        // Insertion drops any pending recover delay.
        c.nRecoverDelay = 0;
        sys_usb_power_on();
        // The exchange lets exactly one insertion in the process's lifetime load the driver
        // modules.
        if (bUsbFirstInserted.exchange(1) == 0) {
            sys_load_usb_modules();
        }
        {
            MutexGuard g(c.usbLock);
            c.nUsbReady = 1;
            c.nUsbEvent = USB_EVENT_HANDLED;
        }
        sys_print("USB INSERTED Finished\r\n");
    } else if (nEvent == USB_EVENT_REMOVED) {
        sys_print("USB REMOVED Start\r\n");
        sys_usb_power_off();
        {
            MutexGuard g(c.usbLock);
            c.nUsbReady = 0;
            c.nUsbEvent = USB_EVENT_HANDLED;
        }
        const int nDelay = c.nRecoverDelay;
        if (nDelay > 0) {
            ::sleep(static_cast<unsigned>(std::min(nDelay, kRecoverDelaySec)));
            sys_print("USB wait recover finished\r\n");
        }
        sys_print("USB REMOVED Finished\r\n");
    }
}

void sys_usb_check_power() {
    SysContext& c = *sys_context();
    const std::int64_t nNow = wdt_get_tick();
    // Example: with the last check at 100, a tick of 103 gives 98 < 100 and returns; a tick of 105
    // gives 100, which is not less than 100, so the check goes ahead.
    if (nNow - kPowerCheckSec < c.nLastPowerCheck) {
        return;
    }
    // While the camera is open, only the time is recorded and power is left alone.
    if (sys_peer_camera_is_open() != 0) {
        c.nLastPowerCheck = nNow;
        return;
    }
    {
        // Inside the lock on purpose: camera-state tests wait for the power cycle to end.
        MutexGuard g(c.usbLock);
        sys_usb_power_off();
        ::sleep(2);
        sys_usb_power_on();
    }
    c.nLastPowerCheck = nNow;
}

// ---- HDMI ----

int sys_hdmi_is_connected() {
    std::uint32_t nStatus = 0;
    // Reports 1 only when the status call succeeds and the status is nonzero.
    return plat_hdmi_get_status(&nStatus) == 0 && nStatus != 0 ? 1 : 0;
}

void sys_hdmi_hotplug(int bConnected) {
    SysContext& c = *sys_context();
    // bHdmiOn makes a repeated event of the same kind do nothing. Connecting writes the register,
    // settles, then switches the output on; disconnecting runs the same steps in reverse order.
    if (bConnected != 0 && c.bHdmiOn == 0) {
        plat_system("echo \"48100100 000203c7\" > /sys/class/spi_master/spi2/spi2.0/cpu_reg");
        sys_sleep_us(kHdmiSettleUs);
        c.bHdmiOn = 1;
        sys_send_hdmi_switch(0);
    } else if (bConnected == 0 && c.bHdmiOn == 1) {
        c.bHdmiOn = 0;
        sys_send_hdmi_switch(1);
        sys_sleep_us(kHdmiSettleUs);
        plat_system("echo \"48100100 000201c7\" > /sys/class/spi_master/spi2/spi2.0/cpu_reg");
    }
}

void sys_send_hdmi_switch(int bOff) {
    OutputHdmiPrm prm;
    prm.bOff = static_cast<std::uint32_t>(bOff);
    System_linkControl(LINK_ID_OUTPUT, OUTPUT_CMD_HDMI_SWITCH, &prm, sizeof prm, 1);
}

int sys_get_hdmi_on() {
    const SysContext* c = sys_context();
    return c != nullptr ? c->bHdmiOn.load() : 0;
}

// ---- Encoder rate ----

namespace {

// Indexed by the client count clamped to 0..8, so 0 and 1 clients both get 5,000,000 and 8 or more
// get 1,500,000.
constexpr std::array<int, 9> kClientCaps = {
    5000000, 5000000, 4500000, 3700000, 2800000, 2300000, 1900000, 1700000, 1500000,
};

// send_bitrate maps nQ1, nQ2 and nQ3 to the minimum, maximum and initial QP.
struct QpTriple {
    std::uint32_t nQ1;
    std::uint32_t nQ2;
    std::uint32_t nQ3;
};

struct QpRow {
    int nAbove;
    QpTriple qp;
};
// The thresholds fall row by row and the first row the rate exceeds wins. For example, 3,700,000 >
// 3,499,999 gives {22,40,31}; 2,000,000 gives {27,43,35}; 1,500,000 matches no row and gets
// kQpLowest.
constexpr std::array<QpRow, 5> kQpRows = {{
    {3999999, {20, 39, 29}},
    {3499999, {22, 40, 31}},
    {2999999, {24, 41, 32}},
    {2499999, {25, 42, 33}},
    {1999999, {27, 43, 35}},
}};
constexpr QpTriple kQpLowest = {28, 44, 36};

bool is_fixed_rate(int nRate) {
    // Only these four exact values count as fixed; 2,500,000, for example, does not.
    return nRate == 1000000 || nRate == 2000000 || nRate == 3000000 || nRate == 4000000;
}

QpTriple qp_for_bitrate(int nBitrate) {
    for (const QpRow& row : kQpRows) {
        if (nBitrate > row.nAbove) {
            return row.qp;
        }
    }
    return kQpLowest;
}

void send_bitrate(int nBitrate) {
    SysContext& c = *sys_context();
    // Stored before the commands are sent, so sys_get_bitrate and the unchanged-rate test in
    // sys_adapt_bitrate see the new target.
    c.nBitrate = nBitrate;
    std::printf("current syslink nBitrate[%d]\r\n", nBitrate);
    std::fflush(stdout);
    EncBitRatePrm rate;
    rate.nChId = 0;
    rate.nBitRate = static_cast<std::uint32_t>(nBitrate);
    encoder_control(ENC_CMD_SET_BITRATE, &rate, sizeof rate);
    const QpTriple t = qp_for_bitrate(nBitrate);
    EncQpPrm qp;
    qp.nChId = 0;
    qp.nQpMin = t.nQ1;
    qp.nQpMax = t.nQ2;
    qp.nQpInit = t.nQ3;
    encoder_control(ENC_CMD_SET_QP_I, &qp, sizeof qp);
    encoder_control(ENC_CMD_SET_QP_P, &qp, sizeof qp);
}

}  // namespace

int sys_boot_bitrate() {
    // The setting is multiplied in long long so a large value cannot overflow int before the
    // clamp; for example, 4000 becomes 4,000,000.
    const long long n = static_cast<long long>(settings_get_boot_v_bitrate()) * 1000;
    return static_cast<int>(std::clamp<long long>(n, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

void sys_adapt_bitrate(int nClients) {
    SysContext& c = *sys_context();
    const int nSetting = sys_boot_bitrate();
    const std::size_t nIdx = static_cast<std::size_t>(std::clamp(nClients, 0, static_cast<int>(kClientCaps.size()) - 1));
    const int nCap = kClientCaps[nIdx];
    // Example: a setting of 3,000,000 with 3 clients stays 3,000,000, because the cap is
    // 3,700,000; with 5 clients it drops to the 2,300,000 cap. A setting that is not fixed always
    // follows the cap.
    const int nTarget = is_fixed_rate(nSetting) && nSetting <= nCap ? nSetting : nCap;
    if (nTarget == c.nBitrate) {
        return;
    }
    send_bitrate(nTarget);
}

void sys_reset_encoder_rate() {
    EncRatePrm prm;
    prm.nChId = 0;
    prm.nFrameRate = 100;
    prm.nBitRate = 5000000;
    encoder_control(ENC_CMD_RESET_RATE, &prm, sizeof prm);
}

int sys_get_bitrate() {
    const SysContext* c = sys_context();
    return c != nullptr ? c->nBitrate.load() : 0;
}

// ---- Media-library pool and copies ----

void* sys_pool_malloc(std::size_t nSize) {
    SysContext* c = sys_context();
    // The pool is used only once the large block is mapped and the size fits one buffer; when the
    // request is too large or every entry is taken, it falls back to malloc. Release must go
    // through sys_pool_free either way.
    if (c != nullptr && c->pLargeVirt != nullptr && nSize <= SYS_POOL_BUF_SIZE) {
        MutexGuard g(c->poolLock);
        for (SysPoolEntry& e : c->pool) {
            if (e.bUsed == 0) {
                e.bUsed = 1;
                return e.pAddr;
            }
        }
    }
    return std::malloc(nSize);
}

namespace {

// Virtual address − block start + the block's physical start.
std::uint32_t block_phys(const void* p, const void* pBlock, std::uint32_t nPhys) {
    // Example: a pointer 0x100 past the block start, with a physical start of 0x80000000, gives
    // 0x80000100. The pointer is not checked against the block, and the result is truncated to 32
    // bits.
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p) - reinterpret_cast<std::uintptr_t>(pBlock) +
                                      nPhys);
}

bool in_large_block(const SysContext& c, const void* p) {
    const auto n = reinterpret_cast<std::uintptr_t>(p);
    const auto nStart = reinterpret_cast<std::uintptr_t>(c.pLargeVirt);
    // Covers the half-open range [start, start + nLargeSize).
    return c.pLargeVirt != nullptr && n >= nStart && n < nStart + c.nLargeSize;
}

}  // namespace

void sys_pool_free(void* p) {
    SysContext* c = sys_context();
    // A pointer inside the block frees only the entry with that exact address and never reaches
    // std::free; every other pointer, including null and malloc fallbacks, goes to std::free.
    if (c != nullptr && in_large_block(*c, p)) {
        MutexGuard g(c->poolLock);
        for (SysPoolEntry& e : c->pool) {
            if (e.pAddr == p) {
                e.bUsed = 0;
                break;
            }
        }
        return;
    }
    std::free(p);
}

void* sys_dma_memcpy(void* pDst, const void* pSrc, std::size_t nLen) {
    SysContext* c = sys_context();
    // DMA is used only for copies of 4096 bytes or more, with channel 2 open and the block mapped;
    // anything else, such as a 4095-byte copy, uses memcpy.
    if (c != nullptr && nLen > 4095 && c->dmaCh[2].nChId != SYS_DMA_NONE && c->pLargeVirt != nullptr) {
        const auto nStart = reinterpret_cast<std::uintptr_t>(c->pLargeVirt);
        const std::uintptr_t nEnd = nStart + c->nLargeSize;
        const auto nDst = reinterpret_cast<std::uintptr_t>(pDst);
        const auto nSrc = reinterpret_cast<std::uintptr_t>(pSrc);
        // Both ranges must start inside the block and end strictly before its end.
        const bool bInside = nDst >= nStart && nSrc >= nStart && nDst < nEnd && nSrc < nEnd &&
                             nLen < nEnd - nDst && nLen < nEnd - nSrc;
        if (bInside) {
            OSA_DmaCopy1D copy;
            copy.nSrcPhysAddr = block_phys(pSrc, c->pLargeVirt, c->nLargePhys);
            copy.nDstPhysAddr = block_phys(pDst, c->pLargeVirt, c->nLargePhys);
            copy.nSize = static_cast<std::uint32_t>(nLen);
            // Taking poolLock here serialises every copy on channel 2.
            MutexGuard g(c->poolLock);
            // A copy the DMA refused is done by the CPU rather than silently lost.
            if (OSA_dmaCopy1D(&c->dmaCh[2], &copy, 1) == 0) {
                return pDst;
            }
        }
    }
    std::memcpy(pDst, pSrc, nLen);
    // Returns pDst in every path, as memcpy does.
    return pDst;
}

std::uint32_t sys_virt_to_phys_large(const void* p) {
    const SysContext* c = sys_context();
    // No range check is made; with no context the result is 0.
    return c != nullptr ? block_phys(p, c->pLargeVirt, c->nLargePhys) : 0;
}

std::uint32_t sys_virt_to_phys_small(const void* p) {
    const SysContext* c = sys_context();
    return c != nullptr ? block_phys(p, c->pSmallVirt, c->nSmallPhys) : 0;
}

// ---- Other services ----

namespace {

void* open_dma_channel(std::size_t nCh) {
    SysContext* c = sys_context();
    // nCh must be below 3; a channel marked SYS_DMA_NONE gives null.
    return c != nullptr && c->dmaCh[nCh].nChId != SYS_DMA_NONE ? &c->dmaCh[nCh] : nullptr;
}

}  // namespace

void* sys_get_dma_ch0() { return open_dma_channel(0); }

void* sys_get_dma_ch1() { return open_dma_channel(1); }

const char* sys_get_status_text() {
    // One buffer per calling thread, so two pages built at once cannot mix their texts.
    thread_local std::array<char, 128> szText{};
    const auto u = [](int n) { return static_cast<unsigned>(n); };
    // Eleven fields: eight in uppercase hex, the last three in lowercase. Negative values print as
    // eight hex digits (−1 gives FFFFFFFF), so the longest text is 11×8 + 10 slashes = 98
    // characters, which fits in 128.
    std::snprintf(szText.data(), szText.size(), "%04X/%04X/%04X/%04X/%04X/%04X/%04X/%04X/%04x/%04x/%04x",
                  u(sys_peer_audio_capture_get_error()), u(sys_peer_discover_get_status()),
                  u(sys_peer_key_detect_get_error()), u(membuf_get_error()), u(sys_peer_flash_get_error()),
                  u(sys_peer_rtsp_get_error()), u(sys_peer_web_get_error()), u(sys_get_boot_errors()),
                  u(sys_peer_file_bits_get_error()), u(sys_peer_file_bits_get_bad_frame_count()),
                  u(sys_peer_file_bits_get_frame_count()));
    return szText.data();
}

void sys_sleep_us(long nMicroseconds) {
    // select with no descriptors serves as the sleep; for example, 1,250,000 µs splits into 1 s
    // and 250,000 µs.
    timeval tv{};
    tv.tv_sec = nMicroseconds / 1000000;
    tv.tv_usec = nMicroseconds % 1000000;
    ::select(0, nullptr, nullptr, nullptr, &tv);
}

// Each of these hooks returns its argument unchanged.
void* sys_hook_ctrl_state(void* p) { return p; }
void* sys_set_view_mode(void* p) { return p; }
void* sys_hook_mcu_sample(void* p) { return p; }
void* sys_hook_status1(void* p) { return p; }
void* sys_hook_status2(void* p) { return p; }
void* sys_hook_status3(void* p) { return p; }
void* sys_hook_dump(void* p) { return p; }
