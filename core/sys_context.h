// The system context shared by the start-up of the video chain and the run-time services.
// Internal to core/: modules use the functions of sys.h.
#pragma once

#include "cmem.h"
#include "link.h"
#include "osa.h"
#include "osa_dma.h"
#include "sys.h"

#include <array>
#include <atomic>
#include <cstdint>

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

// NULL until sys_init_context has made the context.
SysContext* sys_context();

// The boot snapshot's bit-rate setting (kbit/s) in bit/s.
int sys_boot_bitrate();
// Command 0xB000 to the output stage: 0 switches the HDMI output on, 1 off.
void sys_send_hdmi_switch(int bOff);

// Module groups started by the chain set-up (sys_modules.cpp).
void sys_create_module_group1();
void sys_create_module_group2();
// Tests bring the chain up without the module threads.
void sys_set_module_groups_enabled(bool bEnabled);
