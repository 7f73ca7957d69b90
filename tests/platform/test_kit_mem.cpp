// The kit's contiguous memory, DMA copies and the accounting of wrong link calls.
#include "cmem.h"
#include "kit.h"
#include "link.h"
#include "osa_dma.h"
#include "test_board.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

namespace {

class KitMemTest : public ::testing::Test {
protected:
    void SetUp() override { kit_reset(); }
    void TearDown() override { kit_reset(); }
    TestBoard board;
};

void fill(std::uint8_t* p, std::size_t n, std::uint8_t seed) {
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(seed + i * 7);
}

TEST_F(KitMemTest, CmemBlocksHaveDistinctFakePhysicalAddresses) {
    ASSERT_EQ(CMEM_init(), 0);
    CMEM_AllocParams prm{CMEM_HEAP, CMEM_CACHED, 32};
    auto* a = static_cast<std::uint8_t*>(CMEM_alloc(4 << 20, &prm));
    CMEM_AllocParams big{CMEM_HEAP, CMEM_NONCACHED, 4096};
    auto* b = static_cast<std::uint8_t*>(CMEM_alloc(0x4800000, &big));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % 4096, 0u);
    EXPECT_EQ(b[0x4800000 - 1], 0);   // zeroed
    const std::uint32_t pa = CMEM_getPhys(a);
    const std::uint32_t pb = CMEM_getPhys(b);
    EXPECT_GE(pa, 0x80000000u);
    EXPECT_GE(pb, 0x80000000u);
    EXPECT_EQ(pb % 4096, 0u);
    // A physical address is never the host pointer's low word, and blocks never touch.
    EXPECT_NE(pa, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(a)));
    EXPECT_TRUE(pa + (4u << 20) < pb || pb + 0x4800000u < pa);
    // Inside a block the translation is linear; outside it fails and is counted.
    EXPECT_EQ(CMEM_getPhys(b + 0x2280000), pb + 0x2280000);
    EXPECT_EQ(kit_phys_to_virt(pb + 0x2280000, 0x80000), b + 0x2280000);
    EXPECT_EQ(kit_phys_to_virt(pb + 0x4800000 - 16, 17), nullptr);
    EXPECT_EQ(kit_fault_count(), 0u);
    int local = 0;
    EXPECT_EQ(CMEM_getPhys(&local), 0u);
    EXPECT_EQ(CMEM_getPhys(b + 0x4800000), 0u);
    EXPECT_EQ(CMEM_free(a, &prm), 0);
    EXPECT_EQ(CMEM_free(a, &prm), -1);   // twice
    EXPECT_EQ(kit_get_stats().nCmemErrors, 3u);
    EXPECT_EQ(CMEM_free(b, &big), 0);
}

TEST_F(KitMemTest, DmaCopiesOnlyBetweenContiguousBlocks) {
    OSA_DmaChHndl ch;
    EXPECT_NE(OSA_dmaInit(), 0);   // no /dev/dev_dma on this board yet
    EXPECT_NE(OSA_dmaOpen(&ch, 0, 1), 0);
    EXPECT_EQ(ch.nChId, OSA_DMA_CH_NONE);
    board.write("/dev/dev_dma", "");
    ASSERT_EQ(OSA_dmaInit(), 0);
    std::array<OSA_DmaChHndl, 3> chans;
    for (auto& c : chans) ASSERT_EQ(OSA_dmaOpen(&c, 0, 1), 0);
    EXPECT_NE(chans[0].nChId, chans[1].nChId);
    EXPECT_NE(chans[1].nChId, chans[2].nChId);

    CMEM_AllocParams prm;
    auto* src = static_cast<std::uint8_t*>(CMEM_alloc(8192, &prm));
    auto* dst = static_cast<std::uint8_t*>(CMEM_alloc(8192, &prm));
    const std::uint32_t ps = CMEM_getPhys(src), pd = CMEM_getPhys(dst);
    for (std::uint32_t n : {4095u, 4096u, 8192u}) {
        SCOPED_TRACE(n);
        fill(src, 8192, static_cast<std::uint8_t>(n));
        std::memset(dst, 0xEE, 8192);
        const OSA_DmaCopy1D c{ps, pd, n};
        ASSERT_EQ(OSA_dmaCopy1D(&chans[2], &c, 1), 0);
        EXPECT_EQ(std::memcmp(src, dst, n), 0);
        if (n < 8192) {
            EXPECT_EQ(dst[n], 0xEE);
        }
    }
    // Offsets inside the blocks.
    fill(src, 8192, 3);
    const OSA_DmaCopy1D mid{ps + 100, pd + 4000, 4096};
    ASSERT_EQ(OSA_dmaCopy1D(&chans[0], &mid, 1), 0);
    EXPECT_EQ(std::memcmp(src + 100, dst + 4000, 4096), 0);
    EXPECT_EQ(kit_fault_count(), 0u);

    struct Bad {
        const char* szWhat;
        OSA_DmaCopy1D copy;
    };
    const std::vector<Bad> bad{
        {"host pointer used as physical address", {static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(src)), pd, 64}},
        {"destination runs past the block", {ps, pd + 8192 - 100, 101}},
        {"source runs past the block", {ps + 1, pd, 8192}},
        {"address 0", {0, pd, 16}},
    };
    std::memset(dst, 0xEE, 8192);
    for (const auto& b : bad) {
        SCOPED_TRACE(b.szWhat);
        const auto before = kit_get_stats().nDmaErrors;
        EXPECT_EQ(OSA_dmaCopy1D(&chans[1], &b.copy, 1), -1);
        EXPECT_EQ(kit_get_stats().nDmaErrors, before + 1);
    }
    EXPECT_EQ(dst[8191], 0xEE);   // nothing was written
    // A closed channel copies nothing.
    ASSERT_EQ(OSA_dmaClose(&chans[1]), 0);
    const OSA_DmaCopy1D ok{ps, pd, 16};
    EXPECT_EQ(OSA_dmaCopy1D(&chans[1], &ok, 1), -1);
    EXPECT_EQ(kit_get_stats().nDmaErrors, bad.size() + 1);
}

// The smallest chain with the host links: bits-out and bits-in created and started.
void host_links_up() {
    ASSERT_EQ(System_init(), 0);
    IpcBitsOutLinkCreateParams out;
    out.aChInfo[0].nWidth = 640;
    out.aChInfo[0].nHeight = 480;
    out.nNumBufs = 4;
    IpcBitsInLinkCreateParams in;
    ASSERT_EQ(System_linkCreate(LINK_ID_BITS_OUT, &out, sizeof out), 0);
    ASSERT_EQ(System_linkCreate(LINK_ID_BITS_IN, &in, sizeof in), 0);
    ASSERT_EQ(System_linkStart(LINK_ID_BITS_IN), 0);
    ASSERT_EQ(System_linkStart(LINK_ID_BITS_OUT), 0);
}

TEST_F(KitMemTest, WrongLinkCallsAreCounted) {
    EncLinkCreateParams enc;
    EncBitRatePrm rate{0, 2000000};
    // Before System_init.
    EXPECT_NE(System_linkCreate(LINK_ID_ENCODER, &enc, sizeof enc), 0);
    EXPECT_NE(System_linkControl(LINK_ID_ENCODER, ENC_CMD_SET_BITRATE, &rate, sizeof rate, 1), 0);
    EXPECT_EQ(kit_get_stats().nCallOrderErrors, 2u);
    ASSERT_EQ(System_init(), 0);
    EXPECT_NE(System_init(), 0);
    EXPECT_NE(System_linkStart(LINK_ID_ENCODER), 0);   // not created
    EXPECT_NE(System_linkControl(LINK_ID_ENCODER, ENC_CMD_SET_BITRATE, &rate, sizeof rate, 1), 0);
    ASSERT_EQ(System_linkCreate(LINK_ID_ENCODER, &enc, sizeof enc), 0);
    EXPECT_NE(System_linkCreate(LINK_ID_ENCODER, &enc, sizeof enc), 0);   // twice
    ASSERT_EQ(System_linkStart(LINK_ID_ENCODER), 0);
    EXPECT_NE(System_linkStart(LINK_ID_ENCODER), 0);   // twice
    EXPECT_EQ(kit_get_stats().nCallOrderErrors, 7u);
    EXPECT_EQ(kit_get_stats().nBadParams, 0u);

    // Records of the wrong size, unknown commands and links.
    DisplayLinkCreateParams disp;
    EXPECT_NE(System_linkCreate(LINK_ID_DECODER, &disp, sizeof disp), 0);
    EXPECT_NE(System_linkCreate(0x2000007f, &enc, sizeof enc), 0);
    EXPECT_NE(System_linkControl(LINK_ID_ENCODER, ENC_CMD_SET_BITRATE, &rate, 4, 1), 0);
    EXPECT_NE(System_linkControl(LINK_ID_ENCODER, 0x5555, &rate, sizeof rate, 1), 0);
    EXPECT_NE(System_linkControl(LINK_ID_SYSTEM, SYSTEM_CMD_SET_DISPLAY, nullptr, sizeof(VdisParams), 1), 0);
    EncQpPrm qp{0, 40, 20, 30};   // minimum above maximum
    EXPECT_NE(System_linkControl(LINK_ID_ENCODER, ENC_CMD_SET_QP_I, &qp, sizeof qp, 1), 0);
    EXPECT_EQ(kit_get_stats().nBadParams, 6u);
    // The rate in force is the create record's until a valid command changes it.
    EXPECT_EQ(kit_get_stats().nBitRate, 5000000u);
    EXPECT_EQ(System_linkControl(LINK_ID_ENCODER, ENC_CMD_SET_BITRATE, &rate, sizeof rate, 1), 0);
    EXPECT_EQ(kit_get_stats().nBitRate, 2000000u);

    // The HDMI mode follows the display configuration's standard.
    struct Std {
        std::uint32_t nStd, w, h;
    };
    for (const Std& c : {Std{VSYS_STD_1080P_60, 1920, 1080}, Std{VSYS_STD_720P_60, 1280, 720},
                         Std{VSYS_STD_SXGA_60, 1280, 1024}, Std{VSYS_STD_XGA_60, 1024, 768},
                         Std{VSYS_STD_SVGA_60, 800, 600}, Std{VSYS_STD_VGA_60, 640, 480},
                         Std{VSYS_STD_WXGA_60, 1280, 768}}) {
        VdisParams disp;
        Vdis_params_init(&disp);
        disp.aWords[VDIS_WORD_HDMI_STD] = c.nStd;
        ASSERT_EQ(System_linkControl(LINK_ID_SYSTEM, SYSTEM_CMD_SET_DISPLAY, &disp, sizeof disp, 1), 0);
        EXPECT_EQ(kit_get_stats().nDisplayWidth, c.w) << c.nStd;
        EXPECT_EQ(kit_get_stats().nDisplayHeight, c.h) << c.nStd;
    }

    // The call log keeps the order for chain transcripts.
    const auto log = kit_call_log();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0], "create 0x2000004c");
    EXPECT_EQ(log[2], "init");
}

TEST_F(KitMemTest, BufferAccountingCatchesLostAndDoubleReturns) {
    Bitstream_BufList list;
    IpcBitsOutBufReq req{3, 640 * 480};
    // Host links not running yet.
    EXPECT_NE(IpcBitsOutLink_getEmptyVideoBitStreamBufs(LINK_ID_BITS_OUT, &list, &req), 0);
    EXPECT_EQ(list.nNumBufs, 0u);
    EXPECT_EQ(kit_get_stats().nCallOrderErrors, 1u);
    host_links_up();

    ASSERT_EQ(IpcBitsOutLink_getEmptyVideoBitStreamBufs(LINK_ID_BITS_OUT, &list, &req), 0);
    ASSERT_EQ(list.nNumBufs, 3u);
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_GE(list.apBufs[i]->nBufSize, 640u * 480u);
        EXPECT_EQ(CMEM_getPhys(list.apBufs[i]->pAddr), list.apBufs[i]->nPhysAddr);
    }
    Bitstream_BufList fourth;
    Bitstream_BufList more;
    req.nNumBufs = 64;
    ASSERT_EQ(IpcBitsOutLink_getEmptyVideoBitStreamBufs(LINK_ID_BITS_OUT, &fourth, &req), 0);
    EXPECT_EQ(fourth.nNumBufs, 1u);   // the link has four
    ASSERT_EQ(IpcBitsOutLink_getEmptyVideoBitStreamBufs(LINK_ID_BITS_OUT, &more, &req), 0);
    EXPECT_EQ(more.nNumBufs, 0u);   // none free: an empty list at once, never a wait
    EXPECT_EQ(kit_get_stats().nBitsOutHeld, 4u);

    // A buffer too large for the link is refused.
    req.nMinBufSize = 1 << 30;
    EXPECT_NE(IpcBitsOutLink_getEmptyVideoBitStreamBufs(LINK_ID_BITS_OUT, &more, &req), 0);

    // Frames go in (the decoder is not running, so they come back unused).
    for (std::uint32_t i = 0; i < 3; ++i) list.apBufs[i]->nFillLength = 100;
    ASSERT_EQ(IpcBitsOutLink_putFullVideoBitStreamBufs(LINK_ID_BITS_OUT, &list), 0);
    EXPECT_NE(IpcBitsOutLink_putFullVideoBitStreamBufs(LINK_ID_BITS_OUT, &list), 0);   // again
    EXPECT_EQ(kit_get_stats().nDoublePuts, 3u);
    // One buffer is still held: a host that never puts it back shows up here.
    EXPECT_EQ(kit_get_stats().nBitsOutHeld, 1u);
    fourth.apBufs[0]->nFillLength = 0;   // an empty frame is refused but the buffer goes back
    EXPECT_NE(IpcBitsOutLink_putFullVideoBitStreamBufs(LINK_ID_BITS_OUT, &fourth), 0);
    EXPECT_EQ(kit_get_stats().nBitsOutHeld, 0u);

    // An empty fetch on bits-in is not an error; a foreign buffer put back is.
    Bitstream_BufList in;
    ASSERT_EQ(IpcBitsInLink_getFullVideoBitStreamBufs(LINK_ID_BITS_IN, &in), 0);
    EXPECT_EQ(in.nNumBufs, 0u);
    Bitstream_Buf foreign;
    in.nNumBufs = 1;
    in.apBufs[0] = &foreign;
    EXPECT_NE(IpcBitsInLink_putEmptyVideoBitStreamBufs(LINK_ID_BITS_IN, &in), 0);
    EXPECT_EQ(kit_get_stats().nDoublePuts, 4u);
    // Wrong link id and an oversized count.
    in.nNumBufs = 65;
    EXPECT_NE(IpcBitsInLink_putEmptyVideoBitStreamBufs(LINK_ID_BITS_IN, &in), 0);
    EXPECT_NE(IpcBitsInLink_getFullVideoBitStreamBufs(LINK_ID_BITS_OUT, &in), 0);
    EXPECT_EQ(kit_get_stats().nBadParams, 4u);
}

}  // namespace
