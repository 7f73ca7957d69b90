// Run-time services on the system context: run state, USB hot-plug hand-off, HDMI output flag,
// the encoder's rate, the media library's pool and DMA copies, the status text.
#include "sys.h"

#include "oballoc_internal.h"
#include "sys_boot.h"
#include "sys_context.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sys/select.h>
#include <vector>

namespace {

// Every context ever made stays owned here and is never erased, so the pointers handed out stay
// valid. The lock serialises only the making of contexts.
std::mutex g_contextsLock;
std::vector<std::unique_ptr<SysContext>> g_sysContexts;
std::atomic<SysContext*> g_pSys{nullptr};

// There is one getter per status word. An unset entry makes that word read as 0 in the status
// text.
std::array<std::atomic<int (*)()>, SYS_STATUS_COUNT> g_statusSources{};
std::atomic<void (*)()> g_pRunStateHook{nullptr};

// nWord must lie in 0..SYS_STATUS_COUNT-1, because it is not checked here.
int status_word(int nWord) {
    int (*pGet)() = g_statusSources[static_cast<std::size_t>(nWord)].load();
    return pGet != nullptr ? pGet() : 0;
}

void send_mosaic_mode(int nMode) {
    std::uint32_t nWord = static_cast<std::uint32_t>(nMode);
    System_linkControl(LINK_ID_MOSAIC, MOSAIC_CMD_SET_MODE, &nWord, sizeof nWord, 1);
}

// Only these two sides index the two-entry bPresent and bWaiting arrays, so every caller checks
// this before indexing.
bool side_valid(int nSide) { return nSide == USB_SIDE_VIDEO || nSide == USB_SIDE_AUDIO; }

}  // namespace

SysContext* sys_context() { return g_pSys.load(std::memory_order_acquire); }

SysContext& sys_context_new() {
    std::lock_guard g(g_contextsLock);
    auto pNew = std::make_unique<SysContext>();
    SysContext& c = *pNew;
    g_sysContexts.push_back(std::move(pNew));
    // This release store pairs with the acquire load in sys_context(), so a thread that sees the
    // new pointer also sees a fully built context.
    g_pSys.store(&c, std::memory_order_release);
    return c;
}

// ---- Contiguous blocks ----

void* sys_get_cmem_large_virt() {
    const SysContext* c = sys_context();
    return c != nullptr ? c->pLargeVirt : nullptr;
}
std::uint32_t sys_get_cmem_large_phys() {
    const SysContext* c = sys_context();
    return c != nullptr ? c->nLargePhys : 0;
}
void* sys_get_cmem_small_virt() {
    const SysContext* c = sys_context();
    return c != nullptr ? c->pSmallVirt : nullptr;
}
std::uint32_t sys_get_cmem_small_phys() {
    const SysContext* c = sys_context();
    return c != nullptr ? c->nSmallPhys : 0;
}
std::size_t sys_get_cmem_large_size() { return SYS_CMEM_LARGE_SIZE; }

// ---- Run state ----

int sys_get_run_state() {
    const SysContext* c = sys_context();
    return c != nullptr ? c->nRunState.load() : SYS_STATE_STARTING;
}

// Setting the state it already has does nothing. Otherwise the hook runs before the new state is
// stored, so the hook still reads the old state.
void sys_set_run_state(int nState) {
    SysContext* c = sys_context();
    if (c == nullptr || c->nRunState == nState) {
        return;
    }
    if (void (*pHook)() = g_pRunStateHook.load(); pHook != nullptr) pHook();
    c->nRunState = nState;
}

void sys_wait_running() {
    // This polls every 100 ms and returns only once the state reads LIVE.
    while (sys_get_run_state() != SYS_STATE_LIVE) {
        sys_sleep_us(100000);
    }
}

int sys_is_started() {
    const SysContext* c = sys_context();
    return c != nullptr && c->nRunState != SYS_STATE_STARTING ? 1 : 0;
}

// The mosaic mode is 1 during playback and 0 in every other state.
void sys_sync_mosaic_mode() { send_mosaic_mode(sys_get_run_state() == SYS_STATE_PLAYBACK ? 1 : 0); }

void sys_set_mosaic_mode(int bFlag) { send_mosaic_mode(bFlag != 0 ? 1 : 0); }

// ---- USB hot-plug ----

void sys_usb_set_present(int nPresent, int nSide) {
    // The context is dereferenced unchecked, so this must run after start-up.
    SysContext& c = *sys_context();
    if (!side_valid(nSide) || (nPresent != 0 && nPresent != 1)) {
        return;
    }
    SysLock g(c.usbLock);
    c.bPresent[nSide] = static_cast<std::uint8_t>(nPresent);
    // An event is raised only when both sides agree. If video arrives alone, nothing changes; when
    // audio follows, the event becomes INSERTED. Removal needs both sides gone, and any mixed
    // state leaves the event as it was.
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
    for (;;) {
        {
            // Each pass marks the side as waiting under usbLock. While nUsbReady is 1, the lock is
            // released and the loop sleeps 200 ms with the flag still set, so sys_usb_is_waiting
            // reports 1. When ready takes any other value, the flag is cleared and the loop ends.
            // The video side also clears the forced recovery.
            SysLock g(c.usbLock);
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
    SysLock g(c.usbLock);
    return c.bWaiting[nSide] != 0 ? 1 : 0;
}

// These expose usbLock so a caller can change several hand-off fields as one step.
void sys_usb_lock() { OSA_mutexLock(&sys_context()->usbLock); }

void sys_usb_unlock() { OSA_mutexUnlock(&sys_context()->usbLock); }

void sys_usb_force_recover(int bFlag) {
    SysContext& c = *sys_context();
    if (bFlag != 0) {
        // Arming sets a 2-second delay. Clearing leaves nRecoverDelay at whatever value it held.
        c.bForceRecover = 1;
        c.nRecoverDelay = SYS_USB_RECOVER_DELAY_SEC;
    } else {
        c.bForceRecover = 0;
    }
}

int sys_usb_get_recover() { return sys_context()->bForceRecover.load(); }

// ---- HDMI ----

void sys_send_hdmi_switch(int bOff) {
    // Only the output link is told, and bHdmiOn is not changed here.
    OutputHdmiPrm prm;
    prm.bOff = static_cast<std::uint32_t>(bOff);
    System_linkControl(LINK_ID_OUTPUT, OUTPUT_CMD_HDMI_SWITCH, &prm, sizeof prm, 1);
}

int sys_get_hdmi_on() {
    const SysContext* c = sys_context();
    return c != nullptr ? c->bHdmiOn.load() : 0;
}

// ---- Encoder rate ----

int sys_get_bitrate() {
    const SysContext* c = sys_context();
    return c != nullptr ? c->nBitrate.load() : 0;
}

// ---- Media-library pool and copies ----

void* sys_pool_malloc(std::size_t nSize) {
    SysContext* c = sys_context();
    // A pool entry is used only when the large block is mapped and the request fits
    // SYS_POOL_BUF_SIZE. The first free entry wins. A request that is too big, a pool that is
    // exhausted or a missing context all fall back to malloc, so sys_pool_free must tell the two
    // kinds apart.
    if (c != nullptr && c->pLargeVirt != nullptr && nSize <= SYS_POOL_BUF_SIZE) {
        SysLock g(c->poolLock);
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
    // For example, with the block at virtual 0x40000000 and physical 0x80000000, p = 0x40001000
    // gives 0x80001000. The result is truncated to 32 bits.
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p) - reinterpret_cast<std::uintptr_t>(pBlock) +
                                      nPhys);
}

bool in_large_block(const SysContext& c, const void* p) {
    const auto n = reinterpret_cast<std::uintptr_t>(p);
    const auto nStart = reinterpret_cast<std::uintptr_t>(c.pLargeVirt);
    // Without the null check, an unmapped block would claim the range starting at address 0.
    return c.pLargeVirt != nullptr && n >= nStart && n < nStart + c.nLargeSize;
}

}  // namespace

void sys_pool_free(void* p) {
    SysContext* c = sys_context();
    // Pool buffers are recognised by address range alone. A pointer inside the block that matches
    // no entry is ignored, and everything else goes to free().
    if (c != nullptr && in_large_block(*c, p)) {
        SysLock g(c->poolLock);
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
    // DMA is used only for copies of 4096 bytes or more, with channel 2 open and the large block
    // mapped. A 4095-byte copy, for example, goes by memcpy.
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
            // Holding poolLock for the transfer serialises channel 2, and it also stalls pool
            // allocation and freeing until the copy ends.
            SysLock g(c->poolLock);
            // A copy the DMA refused is done by the CPU rather than silently lost.
            if (OSA_dmaCopy1D(&c->dmaCh[2], &copy, 1) == 0) {
                return pDst;
            }
        }
    }
    std::memcpy(pDst, pSrc, nLen);
    return pDst;
}

std::uint32_t sys_virt_to_phys_large(const void* p) {
    const SysContext* c = sys_context();
    // The offset arithmetic is applied to any p, whether or not it lies inside the block. With no
    // context the result is 0.
    return c != nullptr ? block_phys(p, c->pLargeVirt, c->nLargePhys) : 0;
}

// ---- Other services ----

namespace {

// nCh must be below 3, the size of dmaCh. A channel whose id is SYS_DMA_NONE reads as unavailable.
void* open_dma_channel(std::size_t nCh) {
    SysContext* c = sys_context();
    return c != nullptr && c->dmaCh[nCh].nChId != SYS_DMA_NONE ? &c->dmaCh[nCh] : nullptr;
}

}  // namespace

void* sys_get_dma_ch0() { return open_dma_channel(0); }

void* sys_get_dma_ch1() { return open_dma_channel(1); }

const char* sys_get_status_text() {
    // One buffer per calling thread, so two pages built at once cannot mix their texts.
    thread_local std::array<char, 128> szText{};
    const auto u = [](int n) { return static_cast<unsigned>(n); };
    // There are eleven fields: eight in uppercase hex and three in lowercase. Each field has at
    // least four digits, and a negative word prints in its unsigned form, for example -1 as
    // FFFFFFFF. At most 11 × 8 digits plus 10 slashes gives 98 characters, so 128 bytes always
    // fits. The text stays valid until the same thread calls again.
    std::snprintf(szText.data(), szText.size(), "%04X/%04X/%04X/%04X/%04X/%04X/%04X/%04X/%04x/%04x/%04x",
                  u(status_word(SYS_STATUS_AUDIO_CAPTURE)), u(status_word(SYS_STATUS_DISCOVER)),
                  u(status_word(SYS_STATUS_KEYS)), u(membuf_get_error()), u(status_word(SYS_STATUS_FLASH)),
                  u(status_word(SYS_STATUS_RTSP)), u(status_word(SYS_STATUS_WEB)), u(sys_get_boot_errors()),
                  u(status_word(SYS_STATUS_USB_CAMERA)), u(status_word(SYS_STATUS_BAD_JPEG)),
                  u(status_word(SYS_STATUS_FRAMES)));
    return szText.data();
}

void sys_set_status_source(int nWord, int (*pGet)()) {
    // An out-of-range word is ignored, and passing null unregisters a source.
    if (nWord >= 0 && nWord < SYS_STATUS_COUNT) g_statusSources[static_cast<std::size_t>(nWord)] = pGet;
}

void sys_set_run_state_hook(void (*pHook)()) { g_pRunStateHook = pHook; }

void sys_sleep_us(long nMicroseconds) {
    // select() with no descriptors serves as a sleep. For example, 1,500,000 µs splits into 1 s
    // and 500,000 µs.
    timeval tv{};
    tv.tv_sec = nMicroseconds / 1000000;
    tv.tv_usec = nMicroseconds % 1000000;
    ::select(0, nullptr, nullptr, nullptr, &tv);
}

// These hooks all return their argument unchanged.
void* sys_hook_ctrl_state(void* p) { return p; }
void* sys_set_view_mode(void* p) { return p; }
void* sys_hook_mcu_sample(void* p) { return p; }
void* sys_hook_status1(void* p) { return p; }
void* sys_hook_status2(void* p) { return p; }
void* sys_hook_status3(void* p) { return p; }
void* sys_hook_dump(void* p) { return p; }
