// Board supervision as a person sees it: the real doccam beside the real board simulator. The
// watchdog line blinks at its period while every client reports and stops a minute after one
// goes silent; the keys start WPS and the factory reset; the microcontroller's and
// the GPS receiver's lines are configured and read, also after the microcontroller's line hangs
// up; and doccam runs as well on a board without those two devices.
#include "board_sim.h"
#include "doccam_process.h"
#include "httpd.h"
#include "settings_fixture.h"
#include "test_board.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// The GPIO 52 level, sampled every 2 ms for a while: the times of its rising and falling edges.
struct Edges {
    std::vector<double> rises;
    std::vector<double> falls;
};

Edges sample_watchdog_line(const TestBoard& board, std::chrono::milliseconds span) {
    Edges e;
    const auto t0 = Clock::now();
    int nLast = -1;
    while (Clock::now() - t0 < span) {
        const std::string v = board.read("/sys/class/gpio/gpio52/value");
        const int n = v.empty() ? -1 : v[0] == '1' ? 1 : v[0] == '0' ? 0 : -1;
        if (n >= 0) {
            const double t = std::chrono::duration<double>(Clock::now() - t0).count();
            if (nLast == 0 && n == 1) e.rises.push_back(t);
            if (nLast == 1 && n == 0) e.falls.push_back(t);
            nLast = n;
        }
        std::this_thread::sleep_for(2ms);
    }
    return e;
}

// The last value the statistics dump printed for a watchdog client ("W05 [60/46]": 46).
int last_heartbeat_value(const std::string& console, int nId) {
    char sz[16];
    std::snprintf(sz, sizeof sz, "W%02d \\[", nId);
    const std::regex re(std::string(sz) + R"(-?\d+/(\d+)\])");
    int nValue = -1;
    for (auto it = std::sregex_iterator(console.begin(), console.end(), re); it != std::sregex_iterator(); ++it) {
        nValue = std::stoi((*it)[1]);
    }
    return nValue;
}

// A board whose settings were changed and saved before the start (640x480 keeps it light).
void save_changed_settings(const TestBoard& board) {
    board.write("/etc/doccam/secrets", kTestSecrets);
    oballoc_init(nullptr, std::size_t{4} << 20, 0);
    settings_load_defaults();
    settings_load();
    settings_set_v_resolution(7);
    EXPECT_EQ(settings_save(), 0);
    oballoc_exit();
}

std::vector<std::uint8_t> mtd5_image(const TestBoard& board) {
    const std::string s = board.read("/dev/mtd5");
    return {s.begin(), s.begin() + static_cast<std::ptrdiff_t>(std::min(s.size(), SETTINGS_IMAGE_SIZE))};
}

}  // namespace

TEST(BoardSupervision, WatchdogLineBlinksWhileAllReportAndStopsAMinuteAfterOneGoesSilent) {
    TestBoard board;
    BoardSim sim(board);
    ASSERT_TRUE(sim.ready()) << sim.output();
    const auto tStart = Clock::now();
    DoccamProcess doccam(board.root());
    ASSERT_TRUE(wait_until([&] { return has(sim.output(), "watchdog line (GPIO 52) blinking"); }, 40s))
        << sim.output() << doccam.console();

    // 51 ticks of 20 ms: high for 25, low for 26 (a tick is the 20 ms sleep and its work).
    const Edges e = sample_watchdog_line(board, 8s);
    ASSERT_GE(e.rises.size(), 5u);
    const double dPeriod = (e.rises.back() - e.rises.front()) / static_cast<double>(e.rises.size() - 1);
    // A loaded host stretches the ticks, never shortens them.
    EXPECT_GT(dPeriod, 1.015);
    // High for 25 ticks of every 51, over all the whole periods seen: a late look at the line
    // moves an edge of one period, not the share.
    double dHigh = 0;
    for (std::size_t i = 0; i + 1 < e.rises.size(); ++i) {
        for (double f : e.falls) {
            if (f > e.rises[i] && f < e.rises[i + 1]) dHigh += f - e.rises[i];
        }
    }
    EXPECT_NEAR(dHigh / (e.rises.back() - e.rises.front()), 25.0 / 51.0, 0.06);
    const auto st = sim.status();
    EXPECT_EQ(st.at("watchdog_line"), "blinking");
    EXPECT_GT(std::stod(st.at("watchdog_period_ms")), 1015.0) << "the board sees the same ticks";
    EXPECT_EQ(st.at("power_down_line"), "0");

    // The keys and the GPS thread report to the watchdog: the statistics dump shows their loops.
    ASSERT_TRUE(wait_until([&] { return last_heartbeat_value(doccam.console(), 11) > 0; }, 30s)) << doccam.console();
    // Their loop counts of the last second (about 50, 10, 45 and 8 on an idle host).
    EXPECT_GT(last_heartbeat_value(doccam.console(), 5), 0) << "key thread";
    EXPECT_GT(last_heartbeat_value(doccam.console(), 11), 0) << "GPS thread";
    EXPECT_GT(last_heartbeat_value(doccam.console(), 14), 0) << "web back-end";
    EXPECT_GT(last_heartbeat_value(doccam.console(), 4), 0) << "GUI thread";

    // Every client reports: the line blinks on past the first minute.
    std::this_thread::sleep_for(std::chrono::duration<double>(68.0) - (Clock::now() - tStart));
    EXPECT_EQ(sim.status().at("watchdog_line"), "blinking") << sim.output();
    EXPECT_FALSE(has(sim.output(), "stopped toggling")) << sim.output();

    // A client goes silent: a FastCGI peer on the board that connects to the web back-end's socket
    // and sends the head of a first record and nothing more holds its one thread in the FastCGI
    // library's read. The watchdog counts the web back-end alive for a minute after its last
    // report, then stops the line.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string szSocket = plat_httpd_backend_socket(8000);
    ASSERT_LT(szSocket.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, szSocket.c_str(), szSocket.size() + 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    const std::array<std::uint8_t, 8> beginHead = {1, 1, 0, 1, 0, 8, 0, 0};  // version 1, begin request, id 1, 8 bytes
    ASSERT_EQ(static_cast<ssize_t>(beginHead.size()), ::send(fd, beginHead.data(), beginHead.size(), MSG_NOSIGNAL));
    const auto tSilent = Clock::now();
    ASSERT_TRUE(wait_until([&] { return has(sim.output(), "watchdog line (GPIO 52) stopped toggling"); }, 90s))
        << sim.output();
    // Not before the minute is up; a load only delays the stop (the wait above bounds it).
    EXPECT_GT(std::chrono::duration<double>(Clock::now() - tSilent).count(), 58.0);
    const std::string level = board.read("/sys/class/gpio/gpio52/value");
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(board.read("/sys/class/gpio/gpio52/value"), level) << "the line holds its level";
    EXPECT_TRUE(doccam.running());
    ::close(fd);
}

TEST(BoardSupervision, KeysStartWpsAndTheFactoryResetOnABoardWithoutMicrocontrollerOrGps) {
    TestBoard board;
    save_changed_settings(board);
    ASSERT_NE(mtd5_image(board), settings_golden_defaults());
    BoardSim sim(board, {"--no-mcu", "--no-gps"});
    ASSERT_TRUE(sim.ready()) << sim.output();
    DoccamProcess doccam(board.root());
    ASSERT_TRUE(wait_until([&] { return has(sim.output(), "watchdog line (GPIO 52) blinking"); }, 40s))
        << sim.output() << doccam.console();

    // A short press of the WPS key: push-button pairing on the access point.
    RunResult r = sim.command("key", {"wps"});
    ASSERT_EQ(r.nExit, 0) << r.szOutput;
    EXPECT_TRUE(wait_until([&] { return has(board.transcript(), "/usr/sbin/hostapd_cli wps_pbc\n"); }, 5s))
        << board.transcript();
    EXPECT_TRUE(wait_until([&] { return board.read("/sys/devices/platform/leds-norvo/leds/wps_r/freq") == "2"; }, 10s))
        << "the red WPS LED blinks";
    EXPECT_EQ(board.read("/sys/devices/platform/leds-norvo/leds/wps_b/default_on_off"), "0");

    // A short press of the reset key restores the defaults and reboots.
    r = sim.command("key", {"reset", "300"});
    ASSERT_EQ(r.nExit, 0) << r.szOutput;
    ASSERT_TRUE(wait_until([&] { return has(doccam.console(), "WDT_REBOOTED ["); }, 10s)) << doccam.console();
    const std::string console = doccam.console();
    const auto nReset = console.find("FactoryReset keyReboot\r\nwdtSendRebootCommand [");
    ASSERT_NE(nReset, std::string::npos) << console;
    EXPECT_NE(console.find("WDT_REBOOT [", nReset), std::string::npos);
    EXPECT_EQ(mtd5_image(board), settings_golden_defaults()) << "the defaults were saved before the reboot request";
    EXPECT_TRUE(has(board.transcript(), "/sbin/ifconfig wlan0 down > /dev/null &\n"));
    // The reboot stops the watchdog line low; requests keep coming every 2 s until the board resets.
    EXPECT_TRUE(wait_until([&] { return has(sim.output(), "watchdog line (GPIO 52) stopped toggling: level 0"); }, 5s))
        << sim.output();
    EXPECT_TRUE(wait_until([&] { return count_in(doccam.console(), "FactoryReset keyReboot") >= 2; }, 5s));
    EXPECT_TRUE(doccam.running());
}

TEST(BoardSupervision, MicrocontrollerAndGpsLinesAreConfiguredReadAndReopened) {
    TestBoard board;
    BoardSim sim(board);
    ASSERT_TRUE(sim.ready()) << sim.output();
    DoccamProcess doccam(board.root());
    ASSERT_TRUE(wait_until([&] { return has(sim.output(), "watchdog line (GPIO 52) blinking"); }, 40s))
        << sim.output() << doccam.console();
    auto st = sim.status();
    EXPECT_EQ(st.at("mcu_line"), "115200 8N1 RTS/CTS, raw, IGNPAR, no IGNCR, VMIN 64 VTIME 1");
    EXPECT_EQ(st.at("gps_line"), "9600 8N1 RTS/CTS, raw, IGNPAR, no IGNCR, VMIN 16 VTIME 1");

    auto read_by_system = [&](const std::string& what) {
        return wait_until([&] { return has(sim.output(), ": the system has read " + what); }, 5s);
    };
    RunResult r = sim.command("mcu", {"alive"});
    ASSERT_EQ(r.nExit, 0) << r.szOutput;
    EXPECT_TRUE(read_by_system("alive frame 50 41 43 58")) << sim.output();

    // The GPS receiver: one sentence, then a script of timed lines.
    const std::string gga = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,";
    r = sim.command("gps", {gga});
    ASSERT_EQ(r.nExit, 0) << r.szOutput;
    EXPECT_TRUE(has(r.szOutput, gga + "*47")) << "the simulator adds the checksum: " << r.szOutput;
    EXPECT_TRUE(read_by_system("\"" + gga + "*47\"")) << sim.output();
    {
        std::ofstream script(board.path("/gps.nmea"));
        script << "# seconds from the start, sentence\n"
                  "0.0 $GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230315,003.1,W\n"
                  "0.4 $GPGGA,123520,4807.038,N,01131.000,E,0,00,,,M,,M,,\n";
    }
    const auto t0 = Clock::now();
    r = sim.command("gps-script", {board.path("/gps.nmea")});
    EXPECT_EQ(r.nExit, 0) << r.szOutput;
    EXPECT_GE(Clock::now() - t0, 400ms);
    EXPECT_EQ(count_in(r.szOutput, "sent \"$GP"), 2u) << r.szOutput;
    EXPECT_TRUE(read_by_system("\"$GPGGA,123520")) << sim.output();

    // The microcontroller's line hangs up: the watchdog thread opens the new one and reads on.
    r = sim.command("mcu", {"hangup"});
    ASSERT_EQ(r.nExit, 0) << r.szOutput;
    EXPECT_TRUE(wait_until([&] { return count_in(sim.output(), "mcu line (") >= 2; }, 5s)) << sim.output();
    r = sim.command("mcu", {"battery", "0"});
    ASSERT_EQ(r.nExit, 0) << r.szOutput;
    EXPECT_TRUE(read_by_system("battery 0 frame 42 54 00 00")) << sim.output();

    // The controller takes a battery at level 0 as a power-off: it ends with the power-down
    // request, which the watchdog passes on to the microcontroller's line.
    EXPECT_TRUE(wait_until([&] { return has(doccam.console(), "Ready to off\n\r"); }, 20s)) << doccam.console();
    EXPECT_TRUE(wait_until([&] { return sim.status().at("power_down_line") == "1"; }, 20s)) << sim.output();
    EXPECT_TRUE(wait_until([&] { return has(doccam.console(), "Turn power off\n\r"); }, 5s)) << doccam.console();
}
