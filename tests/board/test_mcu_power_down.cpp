// A battery-empty frame sent by the real board simulator travels the microcontroller link on the
// watchdog's ticks to the controller's power-mode hook; a stand-in for the controller ends its
// power-off as the controller does, with the power-down request, and the simulator sees GPIO 45
// rise and the watchdog line stop.
#include "board_sim.h"
#include "gpio.h"
#include "msgq.h"
#include "oballoc.h"
#include "sys.h"
#include "test_board.h"
#include "uart_mcu.h"
#include "wdt.h"
#include "wdt_msg.h"

#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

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
    TestBoard board;
    BoardSim sim(board);
    ASSERT_TRUE(sim.ready()) << sim.output();

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        run_watchdog();
    }
    ::close(fds[1]);
    auto sim_says = [&](const std::string& what, std::chrono::milliseconds limit) {
        return wait_until([&] { return sim.output().find(what) != std::string::npos; }, limit);
    };
    EXPECT_TRUE(sim_says("watchdog line (GPIO 52) blinking", 10s)) << sim.output();
    EXPECT_TRUE(sim_says("mcu line", 2s)) << "the watchdog opened and configured the port\n" << sim.output();
    EXPECT_EQ(board.read("/sys/class/gpio/gpio45/value").substr(0, 1), "0");

    const RunResult r = sim.command("mcu", {"battery", "0"});
    EXPECT_EQ(r.nExit, 0) << r.szOutput;
    EXPECT_TRUE(sim_says("power-down line (GPIO 45) is 1", 5s)) << sim.output();
    EXPECT_TRUE(sim_says("watchdog line (GPIO 52) stopped toggling", 5s)) << sim.output();

    std::string out;
    char buf[512];
    for (pollfd p{fds[0], POLLIN, 0}; ::poll(&p, 1, 200) > 0;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(fds[0]);
    EXPECT_NE(out.find("WDT_POWER_DOWN wdt\n\rWDT_POWER_DOWN wdtTask.bKickWdt\n\rwdt_power_down\n\r"), std::string::npos)
        << out;
}
