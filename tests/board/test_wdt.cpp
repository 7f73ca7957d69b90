#include "wdt_internal.h"

#include "child_process.h"
#include "gpio_internal.h"
#include "kit.h"
#include "msgq.h"
#include "oballoc.h"
#include "settings.h"
#include "sys.h"
#include "sys_context.h"
#include "test_board.h"
#include "wdt_msg.h"
#include "sys_modules.h"
#include "sys_chain.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

const std::string kHigh("1\0", 2);
const std::string kLow("0\0", 2);

std::atomic<std::int64_t> g_nFakeSec{0};
WdtTime fake_clock() { return WdtTime{g_nFakeSec.load(), 250}; }

std::string gpio_value(const TestBoard& b, int nGpio) {
    return b.read("/sys/class/gpio/gpio" + std::to_string(nGpio) + "/value");
}

struct Wdt : ::testing::Test {
    TestBoard board;
    MsgQ* q = nullptr;

    Wdt() {
        EXPECT_EQ(oballoc_init(nullptr, 1 << 20, 0), 0);
        msgq_create_all();
        sys_alloc_module_ctxs();
        gpio_init();
        g_nFakeSec = 1000;
        wdt_set_clock(fake_clock);
        EXPECT_EQ(wdt_init(), 0);
        wdt_begin();
        q = msgq_lookup(MSGQ_WDT);
        nWdtTick = 0;
    }
    ~Wdt() override {
        wdt_set_clock(nullptr);
        sys_free_module_ctxs();
        msgq_delete_all();
        oballoc_exit();
    }

    void beat_all_but(int nSilent, int nValue = 2) {
        for (int i = 0; i < WDT_ID_COUNT; ++i) {
            if (i != nSilent) {
                EXPECT_EQ(wdtSendHeartbeatCommand(q, i, nValue), 0);
            }
        }
    }
    // One second of ticks with the clock at nSec; heartbeats of all clients but one first.
    void second(std::int64_t nSec, int nSilent) {
        g_nFakeSec = nSec;
        beat_all_but(nSilent);
        for (int i = 0; i < 50; ++i) wdt_tick();
    }
};

}  // namespace

TEST_F(Wdt, AllAliveKicksAndBlinksTheWatchdogLine) {
    gpio_request(GPIO_ROW_WDT_KICK, GPIO_MODE_BLINK);  // as the key module queues it
    const std::size_t nBefore = oballoc_bytes_in_use();
    std::string levels;
    for (int s = 0; s < 3; ++s) {
        g_nFakeSec = 1000 + s;
        beat_all_but(-1, s);
        for (int i = 0; i < 51; ++i) {
            wdt_tick();
            ASSERT_EQ(wdt_get_kick(), 1);
            const std::string v = gpio_value(board, 52);
            ASSERT_EQ(v.size(), 2u);
            levels += v[0];
        }
        EXPECT_EQ(nWdtTick.load(), 1000 + s);
        EXPECT_EQ(msgq_count(q), 0);
    }
    EXPECT_EQ(oballoc_bytes_in_use(), nBefore);  // every heartbeat freed
    // Low from the first step, high from the 26th tick for 25 ticks, then low for 26.
    EXPECT_EQ(levels.substr(0, 25), std::string(25, '0'));
    EXPECT_EQ(levels.substr(25, 25), std::string(25, '1'));
    EXPECT_EQ(levels.substr(50, 26), std::string(26, '0'));
    EXPECT_EQ(levels.substr(76, 25), std::string(25, '1'));
}

TEST_F(Wdt, SilentClientStopsTheKicksAtSixtySecondsUntilItReports) {
    for (const int nSilent : {WDT_ID_CONTROL, WDT_ID_USB_VIDEO, WDT_ID_DISCOVER}) {
        SCOPED_TRACE(nSilent);
        gpio_init();
        gpio_request(GPIO_ROW_WDT_KICK, GPIO_MODE_BLINK);
        EXPECT_EQ(wdt_init(), 0);
        g_nFakeSec = 1000;
        wdt_begin();
        // Silent since the start stamp at 1000: alive through 1059, stale at 1060.
        second(1000, nSilent);
        second(1059, nSilent);
        EXPECT_EQ(wdt_get_kick(), 1);
        g_nFakeSec = 1060;
        beat_all_but(nSilent);
        wdt_tick();
        EXPECT_EQ(wdt_get_kick(), 0);
        // The GPIO step stops: the line and its blink phase hold.
        const int nPhase = gpio_get_blink_phase();
        const std::string level = gpio_value(board, 52);
        for (int i = 0; i < 60; ++i) wdt_tick();
        EXPECT_EQ(gpio_get_blink_phase(), nPhase);
        EXPECT_EQ(gpio_value(board, 52), level);
        EXPECT_EQ(wdt_get_kick(), 0);
        // A late heartbeat restores the kicks on the next tick, from the same phase.
        EXPECT_EQ(wdtSendHeartbeatCommand(q, nSilent, 1), 0);
        wdt_tick();
        EXPECT_EQ(wdt_get_kick(), 1);
        wdt_tick();
        EXPECT_NE(gpio_get_blink_phase(), nPhase);
    }
}

TEST_F(Wdt, ClockStepsBackAndForward) {
    second(1000, -1);
    // Back: every arrival time in the future becomes now and counts alive.
    g_nFakeSec = 900;
    wdt_tick();
    EXPECT_EQ(wdt_get_kick(), 1);
    EXPECT_EQ(nWdtTick.load(), 900);
    // Silent from 900 on: alive through 959, stale at 960.
    g_nFakeSec = 959;
    wdt_tick();
    EXPECT_EQ(wdt_get_kick(), 1);
    g_nFakeSec = 960;
    wdt_tick();
    EXPECT_EQ(wdt_get_kick(), 0);
    // Forward by a minute after all have reported: stale until they report again.
    second(961, -1);
    EXPECT_EQ(wdt_get_kick(), 1);
    g_nFakeSec = 1021;
    wdt_tick();
    EXPECT_EQ(wdt_get_kick(), 0);
    beat_all_but(-1);
    wdt_tick();
    EXPECT_EQ(wdt_get_kick(), 1);
}

// The alive flag is set from program load and nothing in the system clears it; once cleared,
// the warning comes on the 1025th tick without it and every 25 ticks after that, each with an
// encoder rate reset, and stops when the flag is set again.
TEST_F(Wdt, SilentMicrocontrollerWarnsEveryTwentyFiveTicksAfterAThousand) {
    const std::string kWarning = "Warning !!! PLEASE Check MCU\r\n";
    const auto count = [](const std::string& text, const std::string& what) {
        int n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    const auto resets = [&] {
        int n = 0;
        for (const std::string& call : kit_call_log()) n += call == "control 0x2000004c 0x5004" ? 1 : 0;
        return n;
    };
    // Warnings (and encoder resets) so far after the given number of ticks without the flag.
    struct Step {
        int nTicks;
        int nWarnings;
    };
    kit_reset();
    wdt_clear_mcu_alive();
    int nTicks = 0;
    int nSeen = 0;
    for (const Step& st : {Step{1000, 0}, Step{1024, 0}, Step{1025, 1}, Step{1049, 1}, Step{1050, 2}, Step{1100, 4}}) {
        SCOPED_TRACE(st.nTicks);
        testing::internal::CaptureStdout();
        for (; nTicks < st.nTicks; ++nTicks) wdt_tick();
        const std::string out = testing::internal::GetCapturedStdout();
        nSeen += count(out, kWarning);
        EXPECT_EQ(nSeen, st.nWarnings) << out;
        EXPECT_EQ(resets(), st.nWarnings);
    }
    // The flag set again clears the count; cleared once more, it starts from nothing.
    wdt_set_mcu_alive();
    wdt_tick();
    wdt_clear_mcu_alive();
    testing::internal::CaptureStdout();
    for (int i = 0; i < 1024; ++i) wdt_tick();
    EXPECT_EQ(count(testing::internal::GetCapturedStdout(), kWarning), 0);
    EXPECT_EQ(resets(), 4);
    wdt_tick();
    EXPECT_EQ(resets(), 5);
    wdt_set_mcu_alive();
}

TEST_F(Wdt, TickWordPassesTwentyThirtyEight) {
    const std::int64_t n2038 = (std::int64_t{1} << 31) + 5;
    g_nFakeSec = n2038;
    wdt_begin();
    beat_all_but(-1);
    wdt_tick();
    EXPECT_EQ(nWdtTick.load(), n2038);
    EXPECT_EQ(wdt_get_kick(), 1);
}

TEST_F(Wdt, OtherIdsAndTypesAreFreedAndNeverCounted) {
    const std::size_t nBefore = oballoc_bytes_in_use();
    // Clients 0..15 stay silent; only id 16, ids out of range and an unknown type arrive.
    for (std::int64_t s = 1000; s <= 1060; ++s) {
        g_nFakeSec = s;
        EXPECT_EQ(wdtSendHeartbeatCommand(q, 16, 3), 0);
        EXPECT_EQ(wdtSendHeartbeatCommand(q, 17, 3), 0);
        EXPECT_EQ(wdtSendHeartbeatCommand(q, -1, 3), 0);
        auto* m = static_cast<WdtMsg*>(oballoc_malloc(sizeof(WdtMsg)));
        *m = WdtMsg{WDT_ID_WEB, 5, 0, 7};
        EXPECT_EQ(msgq_put(q, m), 0);
        EXPECT_EQ(msgq_put(q, nullptr), 0);
        wdt_tick();
        EXPECT_EQ(msgq_count(q), 0);
        EXPECT_EQ(wdt_get_kick(), s < 1060 ? 1 : 0) << s;
    }
    EXPECT_EQ(oballoc_bytes_in_use(), nBefore);
    // None of them touched the clients' records.
    testing::internal::CaptureStdout();
    wdt_print_stats();
    std::string want;
    for (int i = 0; i < WDT_ID_COUNT; ++i) {
        char sz[24];
        std::snprintf(sz, sizeof sz, "W%02d [0/0] ", i);
        want += sz;
        if (i % 4 == 3) want += "\r\n";
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), want + "\r\n");
}

TEST_F(Wdt, StatisticsShowAgeSinceStartAndLastValue) {
    g_nFakeSec = 1007;
    for (int i = 0; i < WDT_ID_COUNT; ++i) wdtSendHeartbeatCommand(q, i, i == 3 ? 12345 : i);
    wdt_tick();
    g_nFakeSec = 1010;
    wdtSendHeartbeatCommand(q, WDT_ID_DISCOVER, 2);
    wdt_tick();
    testing::internal::CaptureStdout();
    wdt_print_stats();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "W00 [7/0] W01 [7/1] W02 [7/2] W03 [7/12345] \r\n"
              "W04 [7/4] W05 [7/5] W06 [7/6] W07 [7/7] \r\n"
              "W08 [7/8] W09 [7/9] W10 [7/10] W11 [7/11] \r\n"
              "W12 [7/12] W13 [7/13] W14 [7/14] W15 [10/2] \r\n"
              "\r\n");
}

TEST_F(Wdt, RebootTakesTheBoardDownAndSleeps) {
    gpio_request(GPIO_ROW_WDT_KICK, GPIO_MODE_BLINK);
    second(1000, -1);
    second(1001, -1);  // the line is blinking, high at this point
    ASSERT_EQ(gpio_value(board, 52), kHigh);
    board.write("/sys/devices/platform/leds-norvo/leds/usb_pwr/default_on_off", "1");

    ForkedChild c([&] {
        g_nFakeSec = 1002;
        wdtSendRebootCommand(q, WDT_ID_WEB, 0);
        wdtSendPowerDownCommand(q, WDT_ID_CONTROL, 0);  // queued behind: never read
        wdtSendRebootCommand(q, WDT_ID_KEY, 0);
        wdt_tick();
        std::printf("returned\n");
    });
    ASSERT_TRUE(c.read_until("WDT_REBOOT sleep\n\r", 10000)) << c.out;
    const std::string tail = c.out.substr(c.out.find("WDT_REBOOT ["));
    EXPECT_EQ(tail,
              "WDT_REBOOT [1002.000250]\n\r"
              "Remove Module\n\r"
              "Done\n\r"
              "WDT_REBOOTED [1002.000250]\n\r"
              "WDT_REBOOT sleep\n\r");
    EXPECT_TRUE(c.running());
    EXPECT_EQ(gpio_value(board, 52), kLow);
    EXPECT_EQ(board.read("/sys/devices/platform/leds-norvo/leds/usb_pwr/default_on_off"), "0");
    EXPECT_NE(board.transcript().find("/sbin/ifconfig wlan0 down > /dev/null &"), std::string::npos);
    EXPECT_EQ(c.out.find("WDT_POWER_DOWN"), std::string::npos);
    EXPECT_EQ(c.out.find("returned"), std::string::npos);
}

TEST_F(Wdt, PowerDownRaisesTheRequestLineOnlyWhileKicking) {
    struct Case {
        const char* szName;
        bool bKicking;
        const char* szOut;
    };
    const Case cases[] = {
        {"kicking", true, "WDT_POWER_DOWN wdt\n\rWDT_POWER_DOWN wdtTask.bKickWdt\n\rwdt_power_down\n\r"},
        {"stale client", false, "WDT_POWER_DOWN wdt\n\r"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.szName);
        std::filesystem::remove_all(board.path("/sys/class/gpio/gpio45"));
        gpio_init();
        EXPECT_EQ(wdt_init(), 0);
        g_nFakeSec = 1000;
        wdt_begin();
        // As the key module's creation queues them; the first live ticks apply them.
        gpio_request(GPIO_ROW_PWR_DOWN, GPIO_MODE_OFF);
        gpio_request(GPIO_ROW_WDT_KICK, GPIO_MODE_BLINK);
        second(1000, -1);
        if (!k.bKicking) second(1060, WDT_ID_GPS);
        ASSERT_EQ(wdt_get_kick(), k.bKicking ? 1 : 0);
        ASSERT_EQ(gpio_value(board, 45), kLow);

        ForkedChild c([&] {
            wdtSendPowerDownCommand(q, WDT_ID_CONTROL, 0);
            wdt_tick();
            std::printf("returned\n");
        });
        ASSERT_TRUE(c.read_until(k.szOut, 5000)) << c.out;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        c.read_until("returned", 1);
        EXPECT_EQ(c.out, std::string("wdtSendPowerDownCommand\n\r") + k.szOut);
        EXPECT_TRUE(c.running());
        EXPECT_EQ(gpio_value(board, 45), k.bKicking ? kHigh : kLow);
    }
}

TEST(WdtThread, TicksOnlyOnceLiveAndKicksWithAllClients) {
    TestBoard b;
    ForkedChild c([&] {
        kit_reset();
        oballoc_init(nullptr, 1 << 20, 0);
        sys_alloc_module_ctxs();
        msgq_create_all();  // the queues of earlier tests in this process are gone
        nWdtTick = 0;       // as at program load
        settings_load_defaults();
        settings_backup();
        settings_restore_backup();
        sys_set_module_groups_enabled(false);
        sys_init_context();
        gpio_init();
        gpio_request(GPIO_ROW_WDT_KICK, GPIO_MODE_BLINK);
        if (wdt_create() != 0) {
            std::printf("create failed low=\n");
            return;
        }
        MsgQ* q = msgq_lookup(MSGQ_WDT);
        wdtSendHeartbeatCommand(q, WDT_ID_RTSP, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::printf("starting tick=%lld queued=%d\n", static_cast<long long>(wdt_get_tick()), msgq_count(q));
        sys_set_run_state(SYS_STATE_LIVE);
        std::int64_t nLast = 0;
        bool bHigh = false, bLowAfterHigh = false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
        while (std::chrono::steady_clock::now() < end) {
            const std::int64_t nTick = wdt_get_tick();
            if (nTick != nLast) {
                nLast = nTick;
                for (int i = 0; i < WDT_ID_COUNT; ++i) wdtSendHeartbeatCommand(q, i, 1);
            }
            const std::string v = b.read("/sys/class/gpio/gpio52/value");
            if (v == kHigh) bHigh = true;
            if (bHigh && v == kLow) bLowAfterHigh = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::printf("live tick=%d kick=%d high=%d low=%d\n", wdt_get_tick() > 0 ? 1 : 0, wdt_get_kick(),
                    bHigh ? 1 : 0, bLowAfterHigh ? 1 : 0);
    });
    // Generous: the child zeroes the 72 MiB block first, which takes long under ThreadSanitizer.
    ASSERT_TRUE(c.read_until(" low=", 90000)) << c.out;
    EXPECT_NE(c.out.find("starting tick=0 queued=1\n"), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("live tick=1 kick=1 high=1 low=1\n"), std::string::npos) << c.out;
}
