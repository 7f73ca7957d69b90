// A battery-empty frame sent by the real board simulator, alone or at the end of a burst, travels
// the microcontroller link on the watchdog's ticks to the controller's power-mode hook; a
// stand-in for the controller ends its power-off as the controller does, with the power-down
// request, and the simulator sees GPIO 45 rise and the watchdog line stop.
#include "board_sim.h"
#include "child_process.h"
#include "gpio_internal.h"
#include "msgq.h"
#include "oballoc.h"
#include "sys.h"
#include "test_board.h"
#include "uart_mcu_internal.h"
#include "wdt_internal.h"
#include "wdt_msg.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// What the controller does at power level 0, once its sequence has run: ask the watchdog to
// power the board down.
void controller_stand_in(int nLevel) {
    if (nLevel == 0) wdtSendPowerDownCommand(msgq_lookup(MSGQ_WDT), WDT_ID_CONTROL, 0);
}

// The watchdog thread's loop with every client alive, as in a child process (it ends in the
// power-down wait).
[[noreturn]] void run_watchdog() {
    oballoc_init(nullptr, 1 << 20, OBALLOC_FLAG_FALLBACK);
    msgq_create_all();
    sys_alloc_module_ctxs();
    gpio_init();
    gpio_request(GPIO_ROW_PWR_DOWN, GPIO_MODE_OFF);  // as the key module's creation queues them
    gpio_request(GPIO_ROW_WDT_KICK, GPIO_MODE_BLINK);
    uart_mcu_set_power_mode_hook(controller_stand_in);
    wdt_init();
    wdt_begin();
    std::int64_t nLastTick = 0;
    for (;;) {
        if (wdt_tick_changed(nLastTick)) {
            for (int i = 0; i < WDT_ID_COUNT; ++i) wdtSendHeartbeatCommand(msgq_lookup(MSGQ_WDT), i, 1);
        }
        sys_sleep_us(20000);
        wdt_tick();
    }
}

}  // namespace

TEST(McuPowerDown, BatteryEmptyFrameFromTheSimulatorEndsInThePowerDownRequest) {
    // Sixteen alive frames ahead of it: the battery frame comes 64 bytes into the burst.
    std::string szBurst;
    for (int i = 0; i < 16; ++i) szBurst += "50414358";
    szBurst += "42540000";
    struct Case {
        const char* szName;
        std::vector<std::string> mcu;
    };
    const Case cases[] = {
        {"on its own", {"battery", "0"}},
        {"at the end of a 68-byte burst", {"raw", szBurst}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.szName);
        TestBoard board;
        BoardSim sim(board);
        ASSERT_TRUE(sim.ready()) << sim.output();

        ForkedChild watchdog([] { run_watchdog(); });
        auto sim_says = [&](const std::string& what, std::chrono::milliseconds limit) {
            return wait_until([&] { return sim.output().find(what) != std::string::npos; }, limit);
        };
        EXPECT_TRUE(sim_says("watchdog line (GPIO 52) blinking", 10s)) << sim.output();
        EXPECT_TRUE(sim_says("mcu line", 10s)) << "the watchdog opened and configured the port\n" << sim.output();
        EXPECT_EQ(board.read("/sys/class/gpio/gpio45/value").substr(0, 1), "0");

        const RunResult r = sim.command("mcu", k.mcu);
        EXPECT_EQ(r.nExit, 0) << r.szOutput;
        EXPECT_TRUE(sim_says("power-down line (GPIO 45) is 1", 10s)) << sim.output();
        EXPECT_TRUE(sim_says("watchdog line (GPIO 52) stopped toggling", 10s)) << sim.output();

        const std::string kDown = "WDT_POWER_DOWN wdt\n\rWDT_POWER_DOWN wdtTask.bKickWdt\n\rwdt_power_down\n\r";
        EXPECT_TRUE(watchdog.read_until(kDown, 2000)) << watchdog.out;
        EXPECT_TRUE(watchdog.running()) << "the thread stops for good, it does not return";
    }
}
