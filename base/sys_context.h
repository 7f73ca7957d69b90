// The system context shared by the start-up of the video chain (top floor) and the run-time
// services (sys.h). Only those two touch it: modules use the functions of sys.h.
#pragma once

#include "cmem.h"
#include "link.h"
#include "osa.h"
#include "osa_dma.h"
#include "sys.h"

#include <array>
#include <atomic>
#include <cstdint>

// The delay of a forced USB recovery, seconds.
inline constexpr int SYS_USB_RECOVER_DELAY_SEC = 2;

// Holds one of the context's mutexes for a scope.
class SysLock {
public:
    explicit SysLock(OSA_MutexHndl& m) : m_m(m) { OSA_mutexLock(&m_m); }
    ~SysLock() { OSA_mutexUnlock(&m_m); }
    SysLock(const SysLock&) = delete;
    SysLock& operator=(const SysLock&) = delete;

private:
    OSA_MutexHndl& m_m;
};

struct SysPoolEntry {
    std::uint8_t* pAddr = nullptr;
    int bUsed = 0;
};

struct SysContext {
    // Display configuration and the create records of the display branch.
    VdisParams dispPrm;
    DupLinkCreateParams dupPrm;
    LinkPassCreateParams preMosaicPrm;
    MosaicLinkCreateParams mosaicPrm;
    OutputLinkCreateParams outputPrm;
    LinkPassCreateParams sinkPrm;
    DisplayLinkCreateParams displayPrm;

    // Read by every module thread, written by the main thread and the file browser.
    std::atomic<int> nRunState{SYS_STATE_STARTING};

    // Create records of the coding branch.
    EncLinkCreateParams encPrm;
    LinkPassCreateParams vpssBitsOutPrm;
    IpcBitsInLinkCreateParams bitsInPrm;
    DecLinkCreateParams decPrm;
    IpcBitsOutLinkCreateParams bitsOutPrm;
    LinkPassCreateParams vpssBitsInPrm;

    // Channel 0: ring buffer; 1: RTSP server and USB camera; 2: the media library's copies.
    std::array<OSA_DmaChHndl, 3> dmaCh{};

    // Guards the pool entries and serialises the copies on DMA channel 2.
    OSA_MutexHndl poolLock;

    std::uint8_t* pLargeVirt = nullptr;
    std::uint32_t nLargePhys = 0;
    std::uint8_t* pSmallVirt = nullptr;
    std::uint32_t nSmallPhys = 0;
    std::size_t nLargeSize = 0;

    std::array<SysPoolEntry, SYS_POOL_COUNT> pool{};

    std::atomic<int> bHdmiOn{0};

    // USB hot-plug hand-off; present, waiting, ready and event are guarded by usbLock.
    std::atomic<std::int64_t> nLastPowerCheck{0};
    int nUsbReady = 0;
    int nUsbEvent = USB_EVENT_HANDLED;
    std::array<std::uint8_t, 2> bPresent{};
    std::array<std::uint8_t, 2> bWaiting{};
    OSA_MutexHndl usbLock;
    std::atomic<int> bForceRecover{0};
    std::atomic<int> nRecoverDelay{0};

    std::atomic<int> nBitrate{0};
};

// NULL until start-up has made the context.
SysContext* sys_context();
// A new context in force from now on. Contexts are never freed: threads started from one may
// still read it (tests make several).
SysContext& sys_context_new();
