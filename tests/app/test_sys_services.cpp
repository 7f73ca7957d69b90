/*
 * Exercises the system services that run once the context is up. These are the bit-rate and
 * quantiser adaptation to the client count, the USB hand-off between the hot-plug handler and the
 * two device sides, HDMI hot-plug, the buffer pool and DMA copies in the large contiguous block,
 * the status text, the run-state gate and the USB power check. Services::init loads defaults with
 * a bit-rate setting, takes the boot snapshot and runs sys_init_context; live also starts the
 * chain. Results are read from the kit's log and stats, the board's files and transcript and
 * captured stdout, while the watchdog tick is set by hand and cleared again.
 */
#include "sys.h"
#include "sys_test_util.h"

#include "oballoc.h"
#include "osa_dma.h"
#include "wdt_msg.h"
#include "sys_boot.h"
#include "sys_mainloop.h"
#include "sys_chain.h"

#include <array>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

void boot_with(int nKbps) {
    settings_load_defaults();
    settings_set_v_bitrate(nKbps);
    take_boot_snapshot();
}

struct Services : SysTest {
    void init(int nKbps = 5000) {
        boot_with(nKbps);
        sys_init_context();
    }
    void live(int nKbps = 5000) {
        init(nKbps);
        sys_start_chain();
    }
};

// The writes to a file, as the kernel reports them (inotify), however late the reader looks.
class WritesTo {
public:
    // The watch is nonblocking, so take() returns at once when no event is queued; a failed watch
    // fails the test instead of throwing.
    explicit WritesTo(const std::string& szPath) : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        // Each write opens the file first, so two writes never merge into one event.
        EXPECT_GE(::inotify_add_watch(m_fd, szPath.c_str(), IN_OPEN | IN_CLOSE_WRITE), 0) << szPath;
    }
    ~WritesTo() { ::close(m_fd); }
    WritesTo(const WritesTo&) = delete;
    WritesTo& operator=(const WritesTo&) = delete;
    // The writes finished since the last call.
    int take() {
        int n = 0;
        // Aligned so the event headers cast from the buffer are properly aligned.
        alignas(inotify_event) std::array<char, 4096> buf{};
        // Reads until the queue is empty: with IN_NONBLOCK, read returns -1 then, which ends the
        // loop.
        for (ssize_t got; (got = ::read(m_fd, buf.data(), buf.size())) > 0;) {
            for (ssize_t i = 0; i < got;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf.data() + i);
                n += (e->mask & IN_CLOSE_WRITE) != 0 ? 1 : 0;
                // Each record is its header plus the variable-length name after it; IN_OPEN
                // records are not counted but are still stepped over.
                i += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        return n;
    }

private:
    int m_fd;
};

// Counts the entries of a kit call log that match exactly.
int count_of(const std::vector<std::string>& log, const std::string& entry) {
    int n = 0;
    for (const auto& s : log) n += s == entry ? 1 : 0;
    return n;
}

}  // namespace

// ---- Bit rate ----

TEST_F(Services, BitRateFollowsTheClientCountAndTheSetting) {
    struct Row {
        int nKbps;
        std::array<int, 10> rates;  // for 0..9 clients
    };
    // Each row gives the expected bit/s for each client count. The rate is the setting capped by a
    // ceiling that falls as clients grow: 5 M up to one client, 4.5 M at two, down to 1.5 M from
    // eight. So 3000 with 4 clients gives min(3000000, 2800000) = 2800000, the 1000 row never
    // reaches a cap, and 2500 behaves as 5000.
    constexpr int M = 1000000;
    const Row rows[] = {
        {1000, {M, M, M, M, M, M, M, M, M, M}},
        {2000, {2 * M, 2 * M, 2 * M, 2 * M, 2 * M, 2 * M, 1900000, 1700000, 1500000, 1500000}},
        {2500, {5 * M, 5 * M, 4500000, 3700000, 2800000, 2300000, 1900000, 1700000, 1500000, 1500000}},
        {3000, {3 * M, 3 * M, 3 * M, 3 * M, 2800000, 2300000, 1900000, 1700000, 1500000, 1500000}},
        {4000, {4 * M, 4 * M, 4 * M, 3700000, 2800000, 2300000, 1900000, 1700000, 1500000, 1500000}},
        {5000, {5 * M, 5 * M, 4500000, 3700000, 2800000, 2300000, 1900000, 1700000, 1500000, 1500000}},
    };
    for (const Row& row : rows) {
        kit_reset();
        testing::internal::CaptureStdout();
        // Each row restarts with a fresh kit and chain, so the log sizes measured below count only
        // this row's calls.
        live(row.nKbps);
        // Up and down again: a change sends the rate and both quantiser commands, no change sends nothing.
        std::vector<int> order;
        for (int n = 0; n <= 9; ++n) order.push_back(n);
        // The client counts run from 0 to 9 and back to 0, 19 steps, so every rate is reached both
        // rising and falling.
        for (int n = 8; n >= 0; --n) order.push_back(n);
        for (int n : order) {
            const int nBefore = sys_get_bitrate();
            const auto nLogBefore = kit_call_log().size();
            sys_adapt_bitrate(n);
            const int nWant = row.rates[static_cast<std::size_t>(n)];
            EXPECT_EQ(sys_get_bitrate(), nWant) << row.nKbps << " kbit/s, " << n << " clients";
            EXPECT_EQ(kit_get_stats().nBitRate, static_cast<std::uint32_t>(nWant)) << row.nKbps << "/" << n;
            EXPECT_EQ(kit_call_log().size() - nLogBefore, nBefore == nWant ? 0u : 3u) << row.nKbps << "/" << n;
        }
        // Discards the rate lines the changes printed.
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(kit_fault_count(), 0u);
    }
}

TEST_F(Services, QuantiserTripleFollowsTheRate) {
    struct Case {
        int nClients;
        int nRate;
        std::uint32_t nQ1, nQ2;
    };
    testing::internal::CaptureStdout();
    live(5000);
    // Rates come from the 5000 row; 1.9 M and 1.5 M share the pair 28 and 44.
    for (const Case c : {Case{2, 4500000, 20, 39}, Case{3, 3700000, 22, 40}, Case{4, 2800000, 25, 42},
                         Case{8, 1500000, 28, 44}, Case{6, 1900000, 28, 44}, Case{5, 2300000, 27, 43}}) {
        sys_adapt_bitrate(c.nClients);
        const KitStats s = kit_get_stats();
        EXPECT_EQ(s.nBitRate, static_cast<std::uint32_t>(c.nRate));
        EXPECT_EQ(s.nQpMin, c.nQ1) << c.nRate;
        EXPECT_EQ(s.nQpMax, c.nQ2) << c.nRate;
    }
    // One client restores 5000000. The six cases plus this step make seven rate changes, and the
    // start with 5000 sent none, hence seven of each quantiser control.
    sys_adapt_bitrate(1);
    const std::string out = testing::internal::GetCapturedStdout();
    // The 4-client case printed this line when it set its rate.
    EXPECT_NE(out.find("current syslink nBitrate[2800000]\r\n"), std::string::npos);
    EXPECT_EQ(count_of(kit_call_log(), "control 0x2000004c 0x5009"), 7);
    EXPECT_EQ(count_of(kit_call_log(), "control 0x2000004c 0x500a"), 7);
}

// ---- USB hot-plug hand-off ----

TEST_F(Services, UsbHandOffWaitsForThePowerCycleAndHonoursTheRecoveryDelay) {
    init();
    testing::internal::CaptureStdout();

    // Start-up marks both sides present; the first pass handles the insertion.
    sys_usb_set_present(1, USB_SIDE_VIDEO);
    sys_usb_set_present(1, USB_SIDE_AUDIO);
    // With both sides present the first pass does the insertion and loads uvcvideo.ko once; a
    // second pass with no change prints and loads nothing.
    sys_usb_handle_event();
    sys_usb_handle_event();  // handled: nothing more
    EXPECT_EQ(count_in(board.transcript(), "uvcvideo.ko"), 1u);

    // The audio side loses its device first: no event yet, and it waits for the port.
    std::thread audio([] {
        sys_usb_set_present(0, USB_SIDE_AUDIO);
        // Blocks, printing its USB_WAIT line, until the removal releases it; only then does the
        // side mark its device present again.
        sys_usb_wait(USB_SIDE_AUDIO);
        sys_usb_set_present(1, USB_SIDE_AUDIO);
    });
    while (sys_usb_is_waiting(USB_SIDE_AUDIO) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Audio alone absent is no event: the handler leaves the port alone and audio keeps waiting.
    sys_usb_handle_event();
    EXPECT_EQ(sys_usb_is_waiting(USB_SIDE_AUDIO), 1);

    std::thread video([] {
        sys_usb_set_present(0, USB_SIDE_VIDEO);
        sys_usb_wait(USB_SIDE_VIDEO);
        sys_usb_set_present(1, USB_SIDE_VIDEO);
    });
    while (sys_usb_is_waiting(USB_SIDE_VIDEO) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Requests recovery, which adds the 2 s delay to the next removal.
    sys_usb_force_recover(1);
    EXPECT_EQ(sys_usb_get_recover(), 1);

    const auto t0 = std::chrono::steady_clock::now();
    sys_usb_handle_event();  // both absent: removal with the 2 s recovery delay
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    audio.join();
    video.join();
    EXPECT_GE(elapsed, std::chrono::milliseconds(1950));  // a load only lengthens it; one wait: see the output
    EXPECT_EQ(sys_usb_is_waiting(USB_SIDE_AUDIO), 0);
    EXPECT_EQ(sys_usb_is_waiting(USB_SIDE_VIDEO), 0);
    EXPECT_EQ(sys_usb_get_recover(), 0);  // the video side clears the request

    // Both sides present again: a second insertion powers up without loading the modules again.
    sys_usb_handle_event();
    // A removal without a recovery request prints no recovery line.
    sys_usb_set_present(0, USB_SIDE_AUDIO);
    sys_usb_set_present(0, USB_SIDE_VIDEO);
    sys_usb_handle_event();
    const std::string out = testing::internal::GetCapturedStdout();

    // The output starts with the first insertion, both waits (audio then video) and the forced
    // removal. The rest is checked by counts plus one order check, because the released threads
    // print their end lines alongside the handler.
    const std::string want =
        "USB INSERTED Start\r\nUSB INSERTED Finished\r\n"
        "USB_WAIT [1]\r\nUSB_WAIT [0]\r\n"
        "USB REMOVED Start\r\n";
    EXPECT_EQ(out.substr(0, want.size()), want);
    EXPECT_EQ(count_in(out, "USB wait recover finished\r\n"), 1u);
    EXPECT_EQ(count_in(out, "USB INSERTED Start\r\n"), 2u);
    EXPECT_EQ(count_in(out, "USB REMOVED Finished\r\n"), 2u);
    EXPECT_EQ(count_in(out, "USB_WAIT end[0]\r\n"), 1u);
    EXPECT_EQ(count_in(out, "USB_WAIT end[1]\r\n"), 1u);
    EXPECT_LT(out.find("USB wait recover finished"), out.find("USB REMOVED Finished"));
    // The second insertion reused the module already loaded.
    EXPECT_EQ(count_in(board.transcript(), "uvcvideo.ko"), 1u);
}

// A presence value other than 0 or 1 and a side beyond the known ones change nothing, so only the
// video side is present and no insertion starts.
TEST_F(Services, UsbPresenceIgnoresUnknownValuesAndSides) {
    init();
    sys_usb_set_present(1, USB_SIDE_VIDEO);
    sys_usb_set_present(2, USB_SIDE_AUDIO);
    sys_usb_set_present(1, 5);
    testing::internal::CaptureStdout();
    sys_usb_handle_event();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // An unknown side is never reported as waiting.
    EXPECT_EQ(sys_usb_is_waiting(7), 0);
}

// ---- HDMI ----

TEST_F(Services, HdmiFollowsTheTransmitterStatus) {
    live();
    EXPECT_EQ(sys_hdmi_is_connected(), 1);  // the simulated board has a monitor
    board.write("/dev/TI81XX_HDMI", "x");
    EXPECT_EQ(sys_hdmi_is_connected(), 0);  // a refused query
    board.write("/dev/TI81XX_HDMI", "0");
    EXPECT_EQ(sys_hdmi_is_connected(), 0);
    // The handler takes the queried state. 0 turns the output off in the kit and writes a register
    // value that differs from the start-up one.
    sys_hdmi_hotplug(sys_hdmi_is_connected());
    EXPECT_EQ(sys_get_hdmi_on(), 0);
    EXPECT_EQ(kit_get_stats().bHdmiOn, 0u);
    EXPECT_NE(board.transcript().find("echo \"48100100 000201c7\" > /sys/class/spi_master/spi2/spi2.0/cpu_reg"),
              std::string::npos);

    board.write("/dev/TI81XX_HDMI", "1");
    EXPECT_EQ(sys_hdmi_is_connected(), 1);
    const auto nLog = kit_call_log().size();
    sys_hdmi_hotplug(1);
    // A second hot-plug with the same state sends no kit call, so the two calls add one log entry.
    sys_hdmi_hotplug(1);
    EXPECT_EQ(sys_get_hdmi_on(), 1);
    EXPECT_EQ(kit_get_stats().bHdmiOn, 1u);
    EXPECT_EQ(kit_call_log().size(), nLog + 1);
}

// ---- Pool and copies ----

TEST_F(Services, PoolServesSeventyFiveBuffersThenFallsBackToTheHeap) {
    init();
    auto* pBlock = static_cast<std::uint8_t*>(sys_get_cmem_large_virt());
    std::vector<void*> got;
    // Entries are served in order from offset 0x2280000, one 0x80000 slot each whatever size is
    // asked for; 75 slots end at 0x2280000 + 75 x 0x80000 = 0x4800000, the block's end.
    for (int i = 0; i < SYS_POOL_COUNT; ++i) {
        void* p = sys_pool_malloc(i % 2 == 0 ? 0x80000 : 100);
        EXPECT_EQ(p, pBlock + 0x2280000 + static_cast<std::size_t>(i) * 0x80000) << i;
        got.push_back(p);
    }
    void* pHeap = sys_pool_malloc(0x80000);  // the 76th
    auto inBlock = [&](const void* p) {
        return p >= pBlock && p < pBlock + 0x4800000;
    };
    EXPECT_FALSE(inBlock(pHeap));
    // The whole heap buffer is written, showing it really holds 0x80000 bytes; sys_pool_free
    // accepts heap pointers as well.
    std::memset(pHeap, 0xA5, 0x80000);
    sys_pool_free(pHeap);

    // Larger than a slot and with the pool full, this request comes from the heap too.
    void* pBig = sys_pool_malloc(0x80001);
    EXPECT_FALSE(inBlock(pBig));
    sys_pool_free(pBig);

    // A pointer inside the block that is no entry's start frees nothing.
    sys_pool_free(static_cast<std::uint8_t*>(got[10]) + 16);
    // The pool is still full, so this request goes to the heap.
    void* pAgain = sys_pool_malloc(64);
    EXPECT_FALSE(inBlock(pAgain));
    sys_pool_free(pAgain);

    sys_pool_free(got[10]);
    // Freeing an entry's start makes that slot the next one served.
    EXPECT_EQ(sys_pool_malloc(64), got[10]);
}

TEST_F(Services, DmaCopiesFromFourKibibytesAndOnlyInsideTheBlock) {
    board.write("/dev/dev_dma", "");
    live();
    auto* pBlock = static_cast<std::uint8_t*>(sys_get_cmem_large_virt());
    // Both ranges lie inside the block, in the pool area.
    std::uint8_t* pSrc = pBlock + 0x2280000;
    std::uint8_t* pDst = pBlock + 0x2300000;
    // A varying pattern, so a partial or shifted copy would not compare equal.
    for (int i = 0; i < 8192; ++i) pSrc[i] = static_cast<std::uint8_t>(i * 7);

    // With the device open, 4096 bytes go by DMA without error.
    EXPECT_EQ(sys_dma_memcpy(pDst, pSrc, 4096), pDst);
    EXPECT_EQ(std::memcmp(pDst, pSrc, 4096), 0);
    EXPECT_EQ(kit_get_stats().nDmaErrors, 0u);

    // With the DMA device gone, the 4096-byte copy reaches the DMA (and is refused, then done by
    // the CPU) while the 4095-byte copy never does.
    OSA_dmaExit();
    std::memset(pDst, 0, 8192);
    EXPECT_EQ(sys_dma_memcpy(pDst, pSrc, 4095), pDst);
    EXPECT_EQ(kit_get_stats().nDmaErrors, 0u);
    EXPECT_EQ(std::memcmp(pDst, pSrc, 4095), 0);
    std::memset(pDst, 0, 8192);
    EXPECT_EQ(sys_dma_memcpy(pDst, pSrc, 4096), pDst);
    EXPECT_EQ(kit_get_stats().nDmaErrors, 1u);
    EXPECT_EQ(std::memcmp(pDst, pSrc, 4096), 0);

    // A range that ends at the block's end, or lies outside it, is a plain copy.
    std::uint8_t* pTail = pBlock + 0x4800000 - 4096;
    sys_dma_memcpy(pTail, pSrc, 4096);
    std::vector<std::uint8_t> heap(8192, 1);
    sys_dma_memcpy(heap.data(), pSrc, 8192);
    EXPECT_EQ(std::memcmp(heap.data(), pSrc, 8192), 0);
    // The device is closed, so any DMA attempt would count an error; the count staying at 1 shows
    // neither copy reached it.
    EXPECT_EQ(kit_get_stats().nDmaErrors, 1u);
}

// ---- Status text and run state ----

TEST_F(Services, StatusTextHasElevenFourDigitWords) {
    init();
    // The boot errors and the media-buffer error each land in their own word of the
    // slash-separated text; words nothing set stay 0000.
    sys_add_boot_error(BOOT_ERR_WIFI);
    sys_add_boot_error(BOOT_ERR_DHCP_CLIENT);
    membuf_set_error(0xab);
    EXPECT_STREQ(sys_get_status_text(), "0000/0000/0000/00AB/0000/0000/0000/4011/0000/0000/0000");
    // Clears the global media-buffer error so later tests do not see it.
    membuf_set_error(0);
}

TEST_F(Services, RunStateGatesWaitingThreads) {
    init();
    EXPECT_EQ(sys_get_run_state(), SYS_STATE_STARTING);
    EXPECT_EQ(sys_is_started(), 0);
    std::atomic<bool> bReleased{false};
    std::thread t([&] {
        // Blocks while the state is starting.
        sys_wait_running();
        bReleased = true;
    });
    // The pause only shows the thread was not released early; the join then proves the release.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_FALSE(bReleased);
    sys_set_run_state(SYS_STATE_LIVE);
    t.join();
    EXPECT_TRUE(bReleased);
    // Playback also counts as started.
    sys_set_run_state(SYS_STATE_PLAYBACK);
    EXPECT_EQ(sys_is_started(), 1);
}

TEST_F(Services, PowerCheckCyclesThePortAtMostEveryFiveTicksWithoutCamera) {
    init();
    WritesTo writes(board.path("/sys/devices/platform/leds-norvo/leds/usb_pwr/default_on_off"));
    nWdtTick = 0;
    // With tick 0 the check does nothing at all.
    sys_usb_check_power();
    EXPECT_EQ(writes.take(), 0) << "the watchdog has not ticked yet";
    nWdtTick = 1000;
    const auto t0 = std::chrono::steady_clock::now();
    sys_usb_check_power();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1950));  // no camera: off, 2 s, on
    EXPECT_EQ(writes.take(), 2) << "off, then on";
    // The port ends powered: the file's first character is 1.
    EXPECT_EQ(board.read("/sys/devices/platform/leds-norvo/leds/usb_pwr/default_on_off").substr(0, 1), "1");
    nWdtTick = 1004;
    // Four ticks after the cycle, no new cycle happens.
    sys_usb_check_power();
    EXPECT_EQ(writes.take(), 0) << "within five ticks of the cycle";
    // Puts the shared tick back for the tests that follow.
    nWdtTick = 0;
}
