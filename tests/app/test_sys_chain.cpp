/*
 * Drives the video-chain start-up against the simulated kit and board. Each case loads default
 * settings with a chosen resolution code and bit-rate setting, takes the boot snapshot, then runs
 * sys_init_context and sys_start_chain in that order. The checks read back several things: the
 * kit's call log, stats and fault count, the board's command transcript, and the
 * contiguous-memory, DMA and shared-region services the start-up sets up. The SysTest fixture
 * resets the kit only around each whole test, so a test that starts the chain more than once must
 * reset it itself between starts.
 */
#include "sys.h"
#include "sys_test_util.h"

#include "link.h"
#include "sys_chain_internal.h"
#include "sys_sharemem.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Loads the defaults first so no value from an earlier case carries over, then takes the boot
// snapshot from the changed live copy.
void boot_with(int nResolution, int nKbps) {
    settings_load_defaults();
    settings_set_v_resolution(nResolution);
    settings_set_v_bitrate(nKbps);
    take_boot_snapshot();
}

// The fixture's start() runs the full boot order; the per-resolution cases call it again within
// one test after a kit_reset.
struct Chain : SysTest {
    void start(int nResolution, int nKbps) {
        boot_with(nResolution, nKbps);
        sys_init_context();
        sys_start_chain();
    }
};

// The exact calls the kit records for a start with a 5000 setting: init, three controls on one
// link, every link created, then the links started in a different order with one control between
// two starts. Tests compare the whole vector, so an added, dropped or reordered call fails them; a
// rate change shows up as calls appended after the last start.
const std::vector<std::string> kChainLog = {
    "init",
    "control 0x20000056 0xa000",
    "control 0x20000056 0x9008",
    "control 0x20000056 0xa002",
    "create 0x3000001e",
    "create 0x20000020",
    "create 0x2000004e",
    "create 0x20000011",
    "create 0x20000016",
    "create 0x2000004c",
    "create 0x2000001e",
    "create 0x30000020",
    "create 0x20000036",
    "create 0x20000023",
    "create 0x20000009",
    "create 0x20000030",
    "start 0x30000020",
    "start 0x2000001e",
    "start 0x2000004c",
    "start 0x20000030",
    "control 0x20000023 0xb000",
    "start 0x20000036",
    "start 0x20000011",
    "start 0x20000020",
    "start 0x3000001e",
    "start 0x2000004e",
};

}  // namespace

TEST_F(Chain, LinksAreCreatedAndStartedInOrderAndTheSystemGoesLive) {
    EXPECT_EQ(sys_is_started(), 0);
    start(2, 5000);
    EXPECT_EQ(kit_call_log(), kChainLog);  // a setting of 5000 sends no rate command
    EXPECT_EQ(kit_fault_count(), 0u);
    EXPECT_EQ(sys_get_run_state(), SYS_STATE_LIVE);
    EXPECT_EQ(sys_is_started(), 1);
    EXPECT_EQ(sys_get_hdmi_on(), 1);
    EXPECT_EQ(kit_get_stats().bHdmiOn, 1u);
    EXPECT_EQ(sys_get_bitrate(), 5000000);

    const std::string t = board.transcript();
    const std::vector<std::string> soc = {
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
    // Checks the register writes as an ordered subsequence of the transcript. Each search starts
    // where the previous match was found, so other commands may come in between, but these must
    // appear in this order, each followed by a newline.
    std::size_t nPos = 0;
    for (const std::string& line : soc) {
        nPos = t.find(line + "\n", nPos);
        ASSERT_NE(nPos, std::string::npos) << line;
        // Moves past the matched text so the next search cannot find the same place again; the
        // newline is left in front, which cannot match since every expected line starts with echo.
        nPos += line.size();
    }
}

TEST_F(Chain, DisplayStandardFollowsTheBootResolution) {
    struct Case {
        int nRes;
        std::uint32_t nWidth, nHeight;
    };
    // Code 4 captures 1280 x 960 and shows 1280 x 1024; an unknown code falls back to 1080p.
    for (const Case c : {Case{2, 1920, 1080}, Case{3, 1280, 720}, Case{4, 1280, 1024}, Case{5, 1024, 768},
                         Case{6, 800, 600}, Case{7, 640, 480}, Case{9, 1920, 1080}}) {
        // Each start adds to the kit's log and stats, so the kit is cleared before every case;
        // boot_with reloads the defaults for the settings.
        kit_reset();
        // Code 9 is last, so the check after the loop sees what the unknown code left in the live
        // copy.
        start(c.nRes, 5000);
        const KitStats s = kit_get_stats();
        EXPECT_EQ(s.nDisplayWidth, c.nWidth) << "code " << c.nRes;
        EXPECT_EQ(s.nDisplayHeight, c.nHeight) << "code " << c.nRes;
        EXPECT_EQ(kit_fault_count(), 0u) << "code " << c.nRes;
    }
    EXPECT_EQ(settings_get_v_resolution(), 2);  // the unknown code was corrected in the live copy
}

TEST_F(Chain, OddRateSettingStartsTheEncoderThenSwitchesToTheCeiling) {
    testing::internal::CaptureStdout();
    // With a 2500 setting the start-up log is the same as for 5000, followed by three more
    // controls on link 0x2000004c. The printed line, the stats and sys_get_bitrate all show the
    // encoder ending at 5000000 with the quantiser pair 20 and 39.
    start(2, 2500);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("current syslink nBitrate[5000000]\r\n"), std::string::npos);

    std::vector<std::string> want = kChainLog;
    want.insert(want.end(), {"control 0x2000004c 0x5003", "control 0x2000004c 0x5009", "control 0x2000004c 0x500a"});
    EXPECT_EQ(kit_call_log(), want);
    const KitStats s = kit_get_stats();
    EXPECT_EQ(s.nBitRate, 5000000u);
    EXPECT_EQ(s.nQpMin, 20u);
    EXPECT_EQ(s.nQpMax, 39u);
    EXPECT_EQ(sys_get_bitrate(), 5000000);
    EXPECT_EQ(kit_fault_count(), 0u);
}

// With no /dev/dev_dma on the board, neither DMA channel is opened.
TEST_F(Chain, WithoutDmaDeviceEveryChannelIsUnavailable) {
    start(2, 5000);
    EXPECT_EQ(sys_get_dma_ch0(), nullptr);
    EXPECT_EQ(sys_get_dma_ch1(), nullptr);
}

TEST_F(Chain, WithDmaDeviceChannelsOpen) {
    // An empty file at the device path is enough for both channels to open on the simulated board.
    board.write("/dev/dev_dma", "");
    start(2, 5000);
    EXPECT_NE(sys_get_dma_ch0(), nullptr);
    EXPECT_NE(sys_get_dma_ch1(), nullptr);
}

TEST_F(Chain, ContiguousBlocksHaveTheirSizesAndPhysicalAddresses) {
    start(3, 5000);
    ASSERT_NE(sys_get_cmem_large_virt(), nullptr);
    ASSERT_NE(sys_get_cmem_small_virt(), nullptr);
    EXPECT_EQ(sys_get_cmem_large_size(), 0x4800000u);
    auto* pLarge = static_cast<std::uint8_t*>(sys_get_cmem_large_virt());
    // kit_phys_to_virt is given the whole size, so equality means the whole 0x4800000-byte (72
    // MiB) block is reachable from its physical address; the small block is checked the same way
    // over 0x400000 bytes.
    EXPECT_EQ(kit_phys_to_virt(sys_get_cmem_large_phys(), 0x4800000), pLarge);
    EXPECT_EQ(kit_phys_to_virt(sys_get_cmem_small_phys(), 0x400000), sys_get_cmem_small_virt());
    // Translation is linear: an offset of 0x2200000 into the virtual block gives the same offset
    // from the physical base.
    EXPECT_EQ(sys_virt_to_phys_large(pLarge + 0x2200000), sys_get_cmem_large_phys() + 0x2200000);
}

// The chain is never started here: osd_prepare alone allocates the two display buffers.
TEST_F(Chain, DisplayBuffersComeFromSharedRegionZero) {
    ASSERT_EQ(osd_prepare(), 0);
    const std::size_t nSize = osd_buffer_size();
    EXPECT_EQ(nSize, 583680u);  // 36 x 15360 + 30720
    const ShareMemBuf* a = osd_get_buffer(0);
    const ShareMemBuf* b = osd_get_buffer(1);
    ASSERT_TRUE(a != nullptr && b != nullptr);
    // Only indices 0 and 1 exist; index 2 gives null.
    EXPECT_EQ(osd_get_buffer(2), nullptr);
    for (const ShareMemBuf* p : {a, b}) {
        ASSERT_NE(p->pVirtAddr, nullptr);
        // Each buffer starts on a 128-byte boundary.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p->pVirtAddr) % 128, 0u);
        // The co-processor's address reaches the same bytes, all of them.
        EXPECT_EQ(kit_phys_to_virt(p->nPhysAddr, nSize), p->pVirtAddr);
        EXPECT_NE(p->nSrPtr, SHARED_REGION_INVALID_SRPTR);
    }
    const auto* pA = static_cast<const std::uint8_t*>(a->pVirtAddr);
    const auto* pB = static_cast<const std::uint8_t*>(b->pVirtAddr);
    EXPECT_GE(pB, pA + nSize) << "the buffers do not overlap";
    // The shared-region pointers are exactly as far apart as the virtual addresses, so both
    // buffers lie in one linearly mapped region.
    EXPECT_EQ(b->nSrPtr - a->nSrPtr, static_cast<SharedRegion_SRPtr>(pB - pA));
}

TEST_F(Chain, SharedRegionFailuresPrintTheirAssertionLines) {
    ShareMemBuf buf{};
    testing::internal::CaptureStderr();
    // A failed allocation returns -1 and prints, on stderr, an assertion line naming the failing
    // function.
    EXPECT_EQ(sharemem_alloc(1, 64, 128, &buf), -1) << "region 1 has no heap";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), " ASSERT (inits|sharemem_alloc|391)\r\n");

    // Room for one display buffer only: the second fails.
    ASSERT_EQ(sharemem_alloc(0, SHARED_REGION0_SIZE - 583680 - 64, 8, &buf), 0);
    testing::internal::CaptureStderr();
    // The second buffer's failure makes osd_prepare return -1 with its own assertion line. The
    // first buffer stays allocated and mapped, as the next check shows.
    EXPECT_EQ(osd_prepare(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), " ASSERT (inits|osd_prepare|429)\r\n");
    EXPECT_EQ(kit_phys_to_virt(osd_get_buffer(0)->nPhysAddr, 583680), osd_get_buffer(0)->pVirtAddr);
    EXPECT_EQ(sharemem_alloc(0, 1, 8, &buf), -1) << "the heap is used up";
}

TEST_F(Chain, DisplayDriverModeFollowsTheBootResolution) {
    struct Case {
        int nRes;
        const char* szMode;
    };
    // Code 9 is unknown and gets the 1080p mode, matching the kit's fallback in the
    // display-standard test.
    for (const Case c : {Case{2, "hdmi:1080p-60"}, Case{3, "hdmi:720p-60"}, Case{4, "hdmi:1280x1024@60"},
                         Case{5, "hdmi:1024x768@60"}, Case{6, "hdmi:800x600@60"}, Case{7, "hdmi:640x480@60"},
                         Case{9, "hdmi:1080p-60"}}) {
        // Each case builds its own board and searches that board's transcript.
        TestBoard b;
        boot_with(c.nRes, 5000);
        // Only the driver loading runs here, without sys_init_context or the chain.
        sys_load_video_drivers();
        // The whole command block must appear unbroken and in this order; only the vpss mode
        // argument differs between cases.
        const std::string want = std::string("insmod /opt/ipnc/kermod/osa_kermod.ko\n"
                                             "mknod /dev/dev_dma c 250 0 > /dev/null\n"
                                             "echo \"48105e04 0\" > /sys/class/spi_master/spi2/spi2.0/cpu_reg\n"
                                             "insmod /opt/ipnc/kermod/vpss.ko mode=") +
                                 c.szMode + " sbufaddr=0xbfb00000  > /dev/null\n" +
                                 "insmod /opt/ipnc/kermod/ti81xxfb.ko vram=0:9M,1:9M,2:9M > /dev/null\n"
                                 "insmod /opt/ipnc/kermod/ti81xxhdmi.ko > /dev/null\n"
                                 "/opt/ipnc/bin/mem_rdwr.out --wr 0x46c00524 2  > /dev/null\n";
        EXPECT_NE(b.transcript().find(want), std::string::npos) << "code " << c.nRes << "\n" << b.transcript();
        // The driver loading alone already corrects the unknown code 9 to 2 in the live copy.
        EXPECT_EQ(settings_get_v_resolution(), c.nRes == 9 ? 2 : c.nRes);
    }
}
