// The system context: contiguous memory, queues, the pool, the first module group, and the
// co-processor's video chain with the second module group.
#include "sys_chain_internal.h"

#include "msgq.h"
#include "settings.h"
#include "settings_fields.h"
#include "shell.h"
#include "sys.h"
#include "sys_context.h"
#include "sys_encoder.h"
#include "sys_mainloop.h"
#include "sys_modules_internal.h"
#include "sysops.h"

#include <array>

namespace {

struct CaptureSize {
    std::uint32_t nWidth;
    std::uint32_t nHeight;
};

// The resolution codes run from kResMin to kResMax; each table below is indexed by code minus
// kResMin.
constexpr SettingsField kRes = settings_field(SETTINGS_FIELD_V_RESOLUTION);
constexpr int kResMin = kRes.nMin;
constexpr int kResMax = kRes.nMax;

// The array size follows the field's range, so a range wider than six codes leaves zero entries
// and a narrower one fails to compile.
constexpr std::array<CaptureSize, kResMax - kResMin + 1> kCaptureSizes = {{
    {1920, 1080}, {1280, 720}, {1280, 960}, {1024, 768}, {800, 600}, {640, 480},
}};
// In the same order as kCaptureSizes: code kResMin + 1 gives 1280 x 720 and VSYS_STD_720P_60.
constexpr std::array<std::uint32_t, kResMax - kResMin + 1> kDisplayStd = {
    VSYS_STD_1080P_60, VSYS_STD_720P_60, VSYS_STD_SXGA_60, VSYS_STD_XGA_60, VSYS_STD_SVGA_60, VSYS_STD_VGA_60,
};

// A code outside the table is corrected in the live settings (not saved).
int checked_res(int nRes) {
    if (settings_field_accepts(SETTINGS_FIELD_V_RESOLUTION, nRes)) {
        return nRes;
    }
    settings_set_v_resolution(kRes.nDefault);
    return kRes.nDefault;
}

// The second encoder channel's fixed rate, 1.3 Mbit/s.
constexpr std::uint32_t kSecondStreamRate = 1300000;

// Wires each link's input to the queue of the link that feeds it. The decode path is bits-out,
// VPSS bits-in, decoder, then dup. Dup's queue 0 goes through pre-mosaic, mosaic and output;
// output's queue 0 feeds the display and queue 1 the sink. Dup's queue 1 feeds the encoder, then
// VPSS bits-out, then bits-in.
void fill_default_params(SysContext& c) {
    c.dupPrm.inQue = {LINK_ID_DECODER, 0};
    c.dupPrm.nNumOutQue = 2;
    c.dupPrm.aOutQue[0] = {LINK_ID_PRE_MOSAIC, 0};
    c.dupPrm.aOutQue[1] = {LINK_ID_ENCODER, 0};
    c.preMosaicPrm.inQue = {LINK_ID_DUP, 0};
    c.preMosaicPrm.outQue = {LINK_ID_MOSAIC, 0};
    c.mosaicPrm.inQue = {LINK_ID_PRE_MOSAIC, 0};
    c.mosaicPrm.outQue = {LINK_ID_OUTPUT, 0};
    c.outputPrm.inQue = {LINK_ID_MOSAIC, 0};
    c.outputPrm.nNumOutQue = 2;
    c.outputPrm.aOutQue[0] = {LINK_ID_DISPLAY, 0};
    c.outputPrm.aOutQue[1] = {LINK_ID_SINK, 0};
    c.sinkPrm.inQue = {LINK_ID_OUTPUT, 1};
    c.displayPrm.inQue = {LINK_ID_OUTPUT, 0};
    c.encPrm.inQue = {LINK_ID_DUP, 1};
    c.encPrm.outQue = {LINK_ID_VPSS_BITS_OUT, 0};
    c.vpssBitsOutPrm.inQue = {LINK_ID_ENCODER, 0};
    c.vpssBitsOutPrm.outQue = {LINK_ID_BITS_IN, 0};
    c.bitsInPrm.inQue = {LINK_ID_VPSS_BITS_OUT, 0};
    c.decPrm.inQue = {LINK_ID_VPSS_BITS_IN, 0};
    c.decPrm.outQue = {LINK_ID_DUP, 0};
    c.bitsOutPrm.outQue = {LINK_ID_VPSS_BITS_IN, 0};
    c.vpssBitsInPrm.inQue = {LINK_ID_BITS_OUT, 0};
    c.vpssBitsInPrm.outQue = {LINK_ID_DECODER, 0};
}

// The boot resolution sizes the bits-out channel and picks the display standard, while the live
// resolution bounds the decoder and picks the frame-rate table. For example, boot code kResMin and
// live code kResMin + 5 give 1920 x 1080 bits-out and a 640 x 480 decoder maximum.
void fill_setting_params(SysContext& c) {
    const int nBootRes = checked_res(settings_get_boot_v_resolution());
    const int nLiveRes = checked_res(settings_get_v_resolution());
    const CaptureSize bootSize = kCaptureSizes[nBootRes - kResMin];
    const CaptureSize liveSize = kCaptureSizes[nLiveRes - kResMin];

    c.bitsOutPrm.nNumChannels = 1;
    c.bitsOutPrm.aChInfo[0].nWidth = bootSize.nWidth;
    c.bitsOutPrm.aChInfo[0].nHeight = bootSize.nHeight;
    c.decPrm.nNumChannels = 1;
    c.decPrm.aChParams[0].nMaxWidth = liveSize.nWidth;
    c.decPrm.aChParams[0].nMaxHeight = liveSize.nHeight;

    const int nBootRate = sys_encoder_bps(settings_get_boot_v_bitrate());
    EncChParams& ch = c.encPrm.aChParams[0];
    const int nFps = settings_lookup_frame_rate(nLiveRes, settings_get_v_frame_rate());
    // An unknown frame-rate index keeps the encoder's default rather than a negative rate.
    if (nFps > 0) {
        ch.nFrameRate = static_cast<std::uint32_t>(nFps);
    }
    ch.nBitRate = static_cast<std::uint32_t>(nBootRate);
    // Encoder channel 0 uses a quantiser range of 20 to 40 and starts at 26.
    ch.nQpMin = 20;
    ch.nQpMax = 40;
    ch.nQpInit = 26;
    c.encPrm.aChParams[1].nBitRate = kSecondStreamRate;
    // The boot bitrate is also kept in the context as the current rate.
    c.nBitrate = nBootRate;

    c.displayPrm.nDisplayStd = kDisplayStd[nBootRes - kResMin];
}

void fill_callback_params(SysContext& c) {
    VencCallbacks cb;
    void* pArg = nullptr;
    Venc_getCallbackInfo(&cb, &pArg);
    c.bitsInPrm.pfnNewData = cb.pfnNewData;
    c.bitsInPrm.pCbArg = pArg;
    // Bits-in is set to poll mode with the encoder's new-data callback and its argument.
    c.bitsInPrm.bPollMode = 1;
}

void link_control(std::uint32_t nLink, std::uint32_t nCmd, void* pPrm, std::uint32_t nSize) {
    System_linkControl(nLink, nCmd, pPrm, nSize, 1);
}

template <typename T>
void link_create(std::uint32_t nLink, T& prm) {
    System_linkCreate(nLink, &prm, sizeof(T));
}

// Run in this order at the end of sys_build_chain, after every link has started.
constexpr std::array<const char*, 10> kSocWrites = {
    "echo \"48180560 1\" > /sys/class/spi_master/spi2/spi2.0/cpu_reg",
    "echo \"48140720 0\" > /sys/class/spi_master/spi2/spi2.0/cpu_reg",
    "echo 0 > /sys/devices/platform/vpss/graphics2/enabled",
    "echo 0 > /sys/devices/platform/vpss/display2/enabled",
    "echo \"48105e04 0\" > /sys/class/spi_master/spi2/spi2.0/cpu_reg",
    "echo \"48108000 0\" > /sys/class/spi_master/spi2/spi2.0/cpu_reg",
    "echo \"4810a000 0\" > /sys/class/spi_master/spi2/spi2.0/cpu_reg",
    "echo \"481c51a0 1\" > /sys/class/spi_master/spi2/spi2.0/cpu_reg",
    "echo \"48100100 000203c7\" > /sys/class/spi_master/spi2/spi2.0/cpu_reg",
    "echo \"48100118 5\" > /sys/class/spi_master/spi2/spi2.0/cpu_reg",
};

// One display driver load per resolution code, in the same order as the other tables.
constexpr std::array<const char*, kResMax - kResMin + 1> kDisplayDriverCmds = {
    "insmod /opt/ipnc/kermod/vpss.ko mode=hdmi:1080p-60 sbufaddr=0xbfb00000  > /dev/null",
    "insmod /opt/ipnc/kermod/vpss.ko mode=hdmi:720p-60 sbufaddr=0xbfb00000  > /dev/null",
    "insmod /opt/ipnc/kermod/vpss.ko mode=hdmi:1280x1024@60 sbufaddr=0xbfb00000  > /dev/null",
    "insmod /opt/ipnc/kermod/vpss.ko mode=hdmi:1024x768@60 sbufaddr=0xbfb00000  > /dev/null",
    "insmod /opt/ipnc/kermod/vpss.ko mode=hdmi:800x600@60 sbufaddr=0xbfb00000  > /dev/null",
    "insmod /opt/ipnc/kermod/vpss.ko mode=hdmi:640x480@60 sbufaddr=0xbfb00000  > /dev/null",
};

}  // namespace

namespace {

// One contiguous block of the board's CMEM heap, 32-byte aligned.
std::uint8_t* alloc_cmem_block(std::size_t nSize, int nFlags, std::uint32_t& nPhys) {
    CMEM_AllocParams prm;
    prm.nType = CMEM_HEAP;
    prm.nFlags = nFlags;
    prm.nAlignment = 32;
    void* p = CMEM_alloc(nSize, &prm);
    if (p != nullptr) nPhys = CMEM_getPhys(p);
    return static_cast<std::uint8_t*>(p);
}

}  // namespace

// The small block is cached and the large block is not; nLargeSize is set only after a successful
// allocation.
int sys_alloc_cmem_small() {
    SysContext* c = sys_context();
    c->pSmallVirt = alloc_cmem_block(SYS_CMEM_SMALL_SIZE, CMEM_CACHED, c->nSmallPhys);
    return c->pSmallVirt == nullptr ? -1 : 0;
}

int sys_alloc_cmem_large() {
    SysContext* c = sys_context();
    c->pLargeVirt = alloc_cmem_block(SYS_CMEM_LARGE_SIZE, CMEM_NONCACHED, c->nLargePhys);
    if (c->pLargeVirt == nullptr) return -1;
    c->nLargeSize = SYS_CMEM_LARGE_SIZE;
    return 0;
}


void sys_init_context() {
    // Default queue wiring is filled before module group 1 is created, and the settings and
    // callback parameters after it.
    SysContext& c = sys_context_new();
    fill_default_params(c);

    CMEM_init();
    // The contiguous blocks are the base of the ring, the distributor and the pool: without them
    // nothing can run, so start-up stops here for good.
    if (sys_alloc_cmem_small() != 0 || sys_alloc_cmem_large() != 0) {
        // No message is printed before waiting for reset.
        plat_wait_for_reset("", 1);
    }

    // The queues live as long as the process; a second context (tests) keeps them.
    if (msgq_lookup(MSGQ_WDT) == nullptr) {
        msgq_create_all();
    }

    OSA_mutexCreate(&c.poolLock);
    OSA_mutexCreate(&c.usbLock);
    c.nUsbEvent = USB_EVENT_HANDLED;
    c.nUsbReady = 0;

    // Pool buffer i starts at SYS_POOL_OFFSET + i x SYS_POOL_BUF_SIZE in the large block; for
    // example, buffer 2 starts at SYS_POOL_OFFSET + 2 x SYS_POOL_BUF_SIZE, and every buffer starts
    // unused.
    for (int i = 0; i < SYS_POOL_COUNT; ++i) {
        c.pool[i].pAddr = c.pLargeVirt + SYS_POOL_OFFSET + static_cast<std::size_t>(i) * SYS_POOL_BUF_SIZE;
        c.pool[i].bUsed = 0;
    }

    sys_create_module_group1();

    fill_setting_params(c);
    fill_callback_params(c);
}

void sys_load_video_drivers() {
    // Waits on the co-processor first, then loads the OSA module and creates the DMA device node,
    // before the display drivers.
    plat_system("/opt/ipnc/bin/remote_debug_client.out 0xbff00000 --waitch s m3vpss  > /dev/null");
    plat_system("insmod /opt/ipnc/kermod/osa_kermod.ko");
    plat_system("mknod /dev/dev_dma c 250 0 > /dev/null");
    plat_system("echo \"48105e04 0\" > /sys/class/spi_master/spi2/spi2.0/cpu_reg");

    // The display driver mode follows the boot resolution, matching the display standard given to
    // the chain.
    const int nBootRes = checked_res(settings_get_boot_v_resolution());
    plat_system(kDisplayDriverCmds[nBootRes - kResMin]);
    plat_system("insmod /opt/ipnc/kermod/ti81xxfb.ko vram=0:9M,1:9M,2:9M > /dev/null");
    plat_system("insmod /opt/ipnc/kermod/ti81xxhdmi.ko > /dev/null");
    plat_system("/opt/ipnc/bin/mem_rdwr.out --wr 0x46c00524 2  > /dev/null");
}

void sys_start_chain() {
    SysContext& c = *sys_context();
    // The system is started before the DMA channels are opened and the chain is built.
    System_init();
    link_control(LINK_ID_SYSTEM, SYSTEM_CMD_START, nullptr, 0);

    // Every handle is zeroed first. A channel that fails to open is marked SYS_DMA_NONE; if
    // OSA_dmaInit fails, none are opened and all stay zeroed.
    c.dmaCh.fill(OSA_DmaChHndl{});
    if (OSA_dmaInit() == 0) {
        for (OSA_DmaChHndl& ch : c.dmaCh) {
            if (OSA_dmaOpen(&ch, 0, 1) != 0) {
                ch.nChId = SYS_DMA_NONE;
            }
        }
    }
    sys_build_chain();
}

void sys_build_chain() {
    SysContext& c = *sys_context();

    SystemChannelMap chMap;
    chMap.aWords[0] = 1;
    chMap.aWords[1] = 2;
    chMap.aWords[3] = 1;
    chMap.aWords[50] = 2;
    chMap.aWords[52] = 1;
    link_control(LINK_ID_SYSTEM, SYSTEM_CMD_SET_CH_MAP, &chMap, sizeof chMap);

    Vdis_params_init(&c.dispPrm);
    // The boot resolution's standard goes into the HDMI word and into words 25 and 39.
    const int nBootRes = checked_res(settings_get_boot_v_resolution());
    const std::uint32_t nStd = kDisplayStd[nBootRes - kResMin];
    auto& w = c.dispPrm.aWords;
    w[1] = 3;
    w[6] = 1;
    w[VDIS_WORD_HDMI_STD] = nStd;
    w[25] = nStd;
    w[39] = nStd;
    for (std::size_t i : {20, 34, 41, 44, 45, 46, 47, 48, 53}) {
        w[i] = 0;
    }
    w[40] = 4;
    w[43] = 4;
    link_control(LINK_ID_SYSTEM, SYSTEM_CMD_SET_DISPLAY, &c.dispPrm, sizeof c.dispPrm);

    // Every link is created from the parameters filled by sys_init_context; module group 2 is
    // created after all links exist and before any link starts.
    link_create(LINK_ID_BITS_OUT, c.bitsOutPrm);
    link_create(LINK_ID_VPSS_BITS_IN, c.vpssBitsInPrm);
    link_create(LINK_ID_DECODER, c.decPrm);
    link_create(LINK_ID_DUP, c.dupPrm);
    link_create(LINK_ID_PRE_MOSAIC, c.preMosaicPrm);
    link_create(LINK_ID_ENCODER, c.encPrm);
    link_create(LINK_ID_VPSS_BITS_OUT, c.vpssBitsOutPrm);
    link_create(LINK_ID_BITS_IN, c.bitsInPrm);
    link_create(LINK_ID_MOSAIC, c.mosaicPrm);
    link_create(LINK_ID_OUTPUT, c.outputPrm);
    link_create(LINK_ID_SINK, c.sinkPrm);
    link_create(LINK_ID_DISPLAY, c.displayPrm);

    sys_create_module_group2();

    System_linkStart(LINK_ID_BITS_IN);
    System_linkStart(LINK_ID_VPSS_BITS_OUT);
    System_linkStart(LINK_ID_ENCODER);
    System_linkStart(LINK_ID_DISPLAY);
    // HDMI is marked on before the switch message is sent and the mosaic starts.
    c.bHdmiOn = 1;
    sys_send_hdmi_switch(0);
    System_linkStart(LINK_ID_MOSAIC);
    System_linkStart(LINK_ID_DUP);
    System_linkStart(LINK_ID_VPSS_BITS_IN);
    System_linkStart(LINK_ID_BITS_OUT);
    System_linkStart(LINK_ID_DECODER);

    // With no client the cap is the chain's start rate of 5 Mbit/s.
    sys_adapt_bitrate(0);

    // The run state becomes live only after every start command and the first bitrate cap.
    c.nRunState = SYS_STATE_LIVE;

    for (const char* szCmd : kSocWrites) {
        plat_system(szCmd);
    }
}
