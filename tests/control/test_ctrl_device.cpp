// The controller's device services: meminfo in both kernel layouts, the clock read and its
// validation, the accelerometer's sliding mean, the power-mode table, the day of week.
#include "ctrl_fixture.h"

#include "wdt_msg.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The old layout gives bytes, which the parser turns into kB: 104857600 / 1024 = 102400 total,
// 10485760 / 1024 = 10240 free, 2097152 / 1024 = 2048 buffers and 8704000 / 1024 = 8500 cached.
TEST(CtrlMeminfo, BothKernelLayouts) {
    CtrlMemInfo m{};
    // Today's kernel: other lines stand between the ones read.
    ASSERT_TRUE(control_parse_meminfo("MemTotal:       32768000 kB\nMemFree:         9000 kB\n"
                                      "MemAvailable:   20000000 kB\nBuffers:          1200 kB\n"
                                      "Cached:           8500 kB\nSwapCached:          0 kB\n",
                                      &m));
    EXPECT_EQ(32768000u, m.nTotal);
    EXPECT_EQ(9000u, m.nFree);
    // No line in this text gives a shared size, so nShared is expected to be zero.
    EXPECT_EQ(0u, m.nShared);
    EXPECT_EQ(1200u, m.nBuffers);
    EXPECT_EQ(8500u, m.nCached);
    // The old layout: a header line, then bytes.
    ASSERT_TRUE(control_parse_meminfo("        total:    used:    free:  shared: buffers:  cached:\n"
                                      "Mem:  104857600 94371840 10485760 0 2097152 8704000\nSwap: 0 0 0\n",
                                      &m));
    EXPECT_EQ(102400u, m.nTotal);
    EXPECT_EQ(10240u, m.nFree);
    EXPECT_EQ(2048u, m.nBuffers);
    EXPECT_EQ(8500u, m.nCached);
    // Text in neither layout, or no text at all, makes the parse fail.
    EXPECT_FALSE(control_parse_meminfo("nonsense\nmore\n", &m));
    EXPECT_FALSE(control_parse_meminfo("", &m));
}

class CtrlDevice : public CtrlFixture {};

TEST_F(CtrlDevice, MemoryMonitorDropsOnlyAboveItsLimits) {
    struct Case {
        unsigned long nFree, nCached;
        bool bDrop;
    };
    // The first two cases differ by one kB of cache, so 8500 is the last value that does not drop.
    // The third drops even with little cache, because free memory is low.
    for (const Case& c : {Case{9000, 8500, false}, Case{9000, 8501, true}, Case{100, 200, true}}) {
        // Emptying the commands log gives each case a transcript of its own commands only.
        board.write("/var/log/commands.log", "");
        board.write("/proc/meminfo", "MemTotal: 60000 kB\nMemFree: " + std::to_string(c.nFree) +
                                         " kB\nBuffers: 0 kB\nCached: " + std::to_string(c.nCached) + " kB\n");
        for (int i = 0; i < 20; ++i) control_mem_monitor();
        EXPECT_EQ(std::string::npos, board.transcript().find("@drop_caches")) << "only every 21st call reads";
        control_mem_monitor();
        EXPECT_EQ(c.bDrop, board.transcript().find("@drop_caches 1") != std::string::npos) << c.nCached;
    }
}

TEST_F(CtrlDevice, ClockValidation) {
    struct Case {
        const char* szDate;
        const char* szTime;
        bool bValid;
    };
    // The bounds: 2012-12-31 23:59:59 is one second before the first valid instant, and 2038-01-01
    // is already out of range. The other cases fail on the month and day, on 29 February of a
    // non-leap year, on hour and minute, and on text that is not a date.
    for (const Case& c : {Case{"2012-12-31\n", "23:59:59\n", false}, Case{"2013-01-01\n", "00:00:00\n", true},
                          Case{"2037-06-01\n", "12:00:00\n", true}, Case{"2038-01-01\n", "00:00:00\n", false},
                          Case{"2020-13-45\n", "10:00:00\n", false}, Case{"2021-02-29\n", "10:00:00\n", false},
                          Case{"2020-05-06\n", "25:61:00\n", false}, Case{"garbage", "", false}}) {
        std::tm t{};
        EXPECT_EQ(c.bValid, control_rtc_parse(c.szDate, c.szTime, &t)) << c.szDate;
        // A failed parse still fills the tm with the fixed fallback of 2013-01-01 01:01:00:
        // tm_year 113 is 2013 - 1900, and tm_mon 0 is January.
        if (!c.bValid) {
            EXPECT_EQ(113, t.tm_year);
            EXPECT_EQ(0, t.tm_mon);
            EXPECT_EQ(1, t.tm_mday);
            EXPECT_EQ(1, t.tm_hour);
            EXPECT_EQ(1, t.tm_min);
            EXPECT_EQ(0, t.tm_sec);
        }
    }
}

TEST_F(CtrlDevice, ClockReadWritesWhatItReadWithoutDrift) {
    // A time zone far from UTC: a read as local time and a write as UTC would move the clock.
    ::setenv("TZ", "Asia/Taipei", 1);
    ::tzset();
    board.write("/sys/class/rtc/rtc0/date", "2020-05-06\n");
    board.write("/sys/class/rtc/rtc0/time", "07:08:09\n");
    ctrl_state().bClockInvalid = 0;  // the fixture's start found no clock files
    for (int i = 0; i < 3; ++i) {
        board.write("/var/log/commands.log", "");
        control_rtc_read();
        const std::string t = board.transcript();
        // The write-back may fall one second later than the read, so 07:08:10 is accepted as well
        // as 07:08:09.
        EXPECT_TRUE(t.find("@rtc_set_time /dev/rtc0 2020-05-06 07:08:09") != std::string::npos ||
                    t.find("@rtc_set_time /dev/rtc0 2020-05-06 07:08:10") != std::string::npos)
            << t;
        EXPECT_EQ("2020-05-06\n", board.read("/sys/class/rtc/rtc0/date"));
        // Restoring the time file makes every pass read the same second.
        board.write("/sys/class/rtc/rtc0/time", "07:08:09\n");
    }
    EXPECT_EQ(0, control_get_status().bClockInvalid);
    // 2012 and 2038 give the fixed date, written back, and the invalid flag.
    for (const char* szDate : {"2012-12-31\n", "2038-01-01\n"}) {
        board.write("/sys/class/rtc/rtc0/date", szDate);
        board.write("/var/log/commands.log", "");
        control_rtc_read();
        // The prefix leaves the seconds digit open, so the check passes if a second goes by before
        // the write-back.
        EXPECT_NE(board.transcript().find("@rtc_set_time /dev/rtc0 2013-01-01 01:01:0"), std::string::npos) << szDate;
        EXPECT_EQ(1, control_get_status().bClockInvalid);
    }
    ::unsetenv("TZ");
    ::tzset();
}

TEST_F(CtrlDevice, AccelerometerMeanOfTenSamples) {
    const std::string value = "/sys/devices/platform/omap/omap_i2c.1/i2c-1/1-0019/input/input0/value";
    // The default offsets take out -32 on z: raw z 32 is 2.0 g, raw z 0 is 1.0 g.
    board.write(value, "0 0 32\n");
    // With g = (raw + 32) / 32, raw z 32 gives 2.0 g, and each poll adds one sample to the ring
    // while it returns 0.
    for (int i = 0; i < 9; ++i) ASSERT_EQ(0, control_gsensor_poll());
    EXPECT_EQ(9, control_get_status().nRingCount) << "nine samples of 2.0 g: no event yet";
    ASSERT_EQ(0, control_gsensor_poll());
    EXPECT_EQ(0, control_get_status().nRingCount) << "the tenth raises the event and empties the ring";
    board.write(value, "0 0 0\n");
    // The ring stays capped at ten samples while it slides, and a mean equal to 1.0 g raises
    // nothing.
    for (int i = 0; i < 15; ++i) ASSERT_EQ(0, control_gsensor_poll());
    EXPECT_EQ(10, control_get_status().nRingCount) << "a mean of exactly 1.0 g is no event";
    board.write(value, "0 0\n");
    // A line with two values instead of three fails the poll with -1.
    EXPECT_EQ(-1, control_gsensor_poll());
}

TEST_F(CtrlDevice, AccelerometerTextOncePerSecond) {
    MsgQ* q = msgq_lookup(MSGQ_MEMBUF_CTRL);
    // Raw z -32 with the -32 offset gives 0.0 g on every axis, so the text is all zeros.
    board.write("/sys/devices/platform/omap/omap_i2c.1/i2c-1/1-0019/input/input0/value", "0 0 -32\n");
    // Start right after a second begins, so that both samples fall in it.
    const std::time_t t0 = std::time(nullptr);
    while (std::time(nullptr) == t0) std::this_thread::sleep_for(2ms);
    control_gsensor_poll();
    control_gsensor_poll();
    // Two polls in the same second queue only one text message.
    ASSERT_EQ(1, msgq_count(q));
    void* p = nullptr;
    ASSERT_EQ(0, msgq_get(q, &p));
    const auto* h = static_cast<HBuf*>(p);
    EXPECT_EQ("0.00G X:0.00 Y:0.00 Z:0.00\n", std::string(static_cast<const char*>(h->pData), h->nUsed));
    EXPECT_EQ(0u, h->nTime % 1000000u) << "the second, in microseconds";
}

TEST_F(CtrlDevice, PowerModeTable) {
    struct Case {
        const char* szWhat;
        std::vector<int> modes;
        int nDelaySetting;
        int bPowerOff;
        int nCountdown;
    };
    // Leaving mode 5 requests power-off at once unless the delay setting is on, in which case it
    // starts a countdown of 1 instead. Entering 0 also requests power-off, a repeated mode changes
    // nothing, and modes above 5 are ignored.
    const std::vector<Case> cases = {
        {"leaving 5 without the delay", {5, 3}, 0, 1, 0},
        {"leaving 5 with the delay", {5, 3}, 1, 0, 1},
        {"entering 0", {3, 0}, 0, 1, 0},
        {"the same mode twice", {4, 4}, 0, 0, 0},
        {"above 5 is ignored", {7, 9}, 0, 0, 0},
        {"modes 1..4", {1, 2, 3, 4}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh init, and its delay setting takes effect only after the
        // staged commit.
        ASSERT_EQ(0, control_init());
        settings_set_staged_power_off_delay(c.nDelaySetting);
        settings_commit_staged();
        for (int m : c.modes) control_set_power_mode(m);
        EXPECT_EQ(c.bPowerOff, control_get_status().bPowerOffRequest) << c.szWhat;
        EXPECT_EQ(c.nCountdown, control_get_status().nPowerOffCountdown) << c.szWhat;
    }
    EXPECT_EQ(2, [] {
        control_init();
        return control_get_power_mode();
    }()) << "none reported yet reads as 2";
}

TEST(CtrlCalendar, DayOfWeek) {
    // Days count from Sunday as 0: 1970-01-01, a Thursday, gives 4.
    EXPECT_EQ(2, control_day_of_week(2000, 2, 29));  // a Tuesday
    EXPECT_EQ(4, control_day_of_week(1970, 1, 1));
    EXPECT_GE(control_day_of_week(1900, 2, 29), 0);  // accepted: divisible by 4
    // Invalid dates give -1: 29 February in a non-leap year, month 13, and year 0.
    EXPECT_EQ(-1, control_day_of_week(2013, 2, 29));
    EXPECT_EQ(-1, control_day_of_week(2013, 13, 1));
    EXPECT_EQ(-1, control_day_of_week(0, 1, 1));
}

}  // namespace
