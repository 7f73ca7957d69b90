// The microcontroller's serial link over a real pseudo-terminal: every frame kind, the battery
// thresholds, binary bytes that look like line ends, frames cut by the reads, bursts, junk, a
// line that never pauses, a backlog, and a line that hangs up.
#include "uart_mcu_internal.h"

#include "msgq.h"
#include "oballoc.h"
#include "serial_peer.h"
#include "test_board.h"
#include "wdt_internal.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

namespace {

// What the controller would be told, and whether it says the GUI runs.
struct Told {
    int nPowerKeys = 0;
    std::vector<int> levels;
    int bGuiMode = 0;
};
Told g_told;

void on_power_key() { ++g_told.nPowerKeys; }
void on_level(int n) { g_told.levels.push_back(n); }
int gui_mode() { return g_told.bGuiMode; }

using Bytes = std::vector<std::uint8_t>;

Bytes sample(std::uint32_t nCount) {
    const auto b1 = static_cast<std::uint8_t>(nCount >> 16);
    const auto b2 = static_cast<std::uint8_t>(nCount >> 8);
    const auto b3 = static_cast<std::uint8_t>(nCount);
    return {static_cast<std::uint8_t>(0xA0 | ((b1 + b2 + b3) & 0x0F)), b1, b2, b3};
}

Bytes battery(int nReading) {
    return {'B', 'T', static_cast<std::uint8_t>(nReading >> 8), static_cast<std::uint8_t>(nReading & 0xFF)};
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes repeat(const Bytes& b, int n) {
    Bytes out;
    for (int i = 0; i < n; ++i) out = out + b;
    return out;
}

const Bytes kAlive = {'P', 'A', 'C', 'X'};

// The watchdog polls the link every 25th tick of 20 ms.
constexpr auto kPollPace = std::chrono::milliseconds(500);

class McuLink : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(oballoc_init(nullptr, 1 << 20, OBALLOC_FLAG_FALLBACK), 0);
        msgq_create_all();
        g_told = Told{};
        uart_mcu_set_power_key_hook(on_power_key);
        uart_mcu_set_power_mode_hook(on_level);
        uart_mcu_set_gui_mode_hook(gui_mode);
        wdt_clear_mcu_alive();
        h = uart_mcu_open();
        ASSERT_NE(h, nullptr);
    }
    void TearDown() override {
        uart_mcu_close(h);
        uart_mcu_set_power_key_hook(nullptr);
        uart_mcu_set_power_mode_hook(nullptr);
        uart_mcu_set_gui_mode_hook(nullptr);
        wdt_set_mcu_alive();
        drain_gui();
        msgq_delete_all();
        oballoc_exit();
    }

    // Sends the bytes as one write and polls once they can be read.
    int deliver(const Bytes& bytes) {
        std::string szWhy;
        EXPECT_TRUE(peer.pty().send(bytes, szWhy)) << szWhy;
        return poll_when_readable();
    }
    int poll_when_readable() {
        if (h->fd >= 0) {
            pollfd p{h->fd, POLLIN, 0};
            ::poll(&p, 1, 2000);
        }
        return uart_mcu_poll(h);
    }
    // Sends the bytes as one write and polls until the system has read them all.
    int deliver_all(const Bytes& bytes) {
        std::string szWhy;
        EXPECT_TRUE(peer.pty().send(bytes, szWhy)) << szWhy;
        int nKey = -1;
        for (int i = 0; i < 20; ++i) {
            const int n = poll_when_readable();
            if (nKey < 0) nKey = n;
            if (peer.pty().pending() == 0) break;
        }
        return nKey;
    }
    // The codes posted to the GUI queue.
    static std::vector<int> drain_gui() {
        std::vector<int> codes;
        MsgQ* q = msgq_lookup(MSGQ_GUI);
        while (msgq_count(q) > 0) {
            void* p = nullptr;
            if (msgq_get(q, &p) != 0) break;
            codes.push_back(static_cast<MsgqMsg*>(p)->nCode);
            EXPECT_EQ(static_cast<MsgqMsg*>(p)->nValue, 0);
            oballoc_free(p);
        }
        return codes;
    }

    TestBoard board;
    SerialPeer peer{board, UART_MCU_DEV};
    McuUart* h = nullptr;
};

}  // namespace

TEST_F(McuLink, PortGetsTheWorkingSettingsWithCarriageReturnsKept) {
    const auto t = peer.pty().settings();
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(cfgetispeed(&*t), static_cast<speed_t>(B115200));
    EXPECT_EQ(t->c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t->c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_NE(t->c_cflag & CRTSCTS, 0u);
    EXPECT_NE(t->c_iflag & IGNPAR, 0u);
    EXPECT_EQ(t->c_iflag & (IGNCR | ICRNL | INLCR), 0u);
    EXPECT_EQ(t->c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t->c_cc[VMIN], 64);
    EXPECT_EQ(t->c_cc[VTIME], 1);
}

TEST_F(McuLink, EachFrameKind) {
    struct Case {
        const char* szName;
        Bytes bytes;
        int nKey;
        int bAlive;
        int nPowerKeys;
        std::vector<int> levels;
        std::vector<int> gui;
    };
    const Case cases[] = {
        {"alive", {'P', 'A', 'C', 'X'}, -1, 1, 0, {}, {}},
        {"power key", {'P', 'A', 'E', 'X'}, -1, 0, 1, {}, {}},
        {"battery", battery(1023), -1, 0, 0, {5}, {}},
        {"battery, high byte 4", {'B', 'T', 4, 0}, -1, 0, 0, {}, {}},
        {"key 5", {0x86, 0x6B, 0x05, 0xFA}, 5, 0, 0, {}, {}},
        {"key 0x50", {0x86, 0x6B, 0x50, 0xAF}, 0x50, 0, 0, {}, {}},
        {"key 0x51", {0x86, 0x6B, 0x51, 0xAE}, -1, 0, 0, {}, {}},
        {"key, bad complement", {0x86, 0x6B, 0x05, 0xFB}, -1, 0, 0, {}, {}},
        {"sample in GUI mode", {0xA5, 0x00, 0x01, 0x04}, -1, 0, 0, {}, {'6'}},
        {"sample, bad check nibble", {0xA6, 0x00, 0x01, 0x04}, -1, 0, 0, {}, {}},
        {"sample of count 0", {0xA0, 0x00, 0x00, 0x00}, -1, 0, 0, {}, {}},
        {"sample of value 5", sample(282581), -1, 0, 0, {}, {'6'}},
        {"sample of value 4 is not reported", sample(282582), -1, 0, 0, {}, {}},
        {"unknown", {0x00, 0x11, 0x22, 0x33}, -1, 0, 0, {}, {}},
        // Every frame of one read is handled, those after a key frame too.
        {"key then alive", {0x86, 0x6B, 0x07, 0xF8, 'P', 'A', 'C', 'X'}, 7, 1, 0, {}, {}},
        {"alive then battery", {'P', 'A', 'C', 'X', 'B', 'T', 0, 0}, -1, 1, 0, {0}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        g_told = Told{};
        g_told.bGuiMode = 1;
        wdt_clear_mcu_alive();
        EXPECT_EQ(deliver(c.bytes), c.nKey);
        EXPECT_EQ(wdt_get_mcu_alive(), c.bAlive);
        EXPECT_EQ(g_told.nPowerKeys, c.nPowerKeys);
        EXPECT_EQ(g_told.levels, c.levels);
        EXPECT_EQ(drain_gui(), c.gui);
    }
    // Outside GUI mode a sample goes only to the system's hook.
    g_told.bGuiMode = 0;
    EXPECT_EQ(deliver({0xA5, 0x00, 0x01, 0x04}), -1);
    EXPECT_TRUE(drain_gui().empty());
}

TEST(McuFrames, SampleValue) {
    EXPECT_EQ(uart_mcu_sample_value(260), 5434);
    EXPECT_EQ(uart_mcu_sample_value(1), 1412908);
    EXPECT_EQ(uart_mcu_sample_value(0xFFFFFF), 0);
    EXPECT_EQ(uart_mcu_sample_value(0), 0);
}

TEST_F(McuLink, BatteryThresholdsOnBothSidesOfEachBoundary) {
    const std::vector<std::pair<int, int>> readingLevel = {
        {0, 0},   {594, 0}, {595, 1}, {620, 1}, {621, 2}, {646, 2},
        {647, 3}, {672, 3}, {673, 4}, {786, 4}, {787, 5}, {1023, 5},
    };
    Bytes read;
    std::vector<int> want;
    for (const auto& [nReading, nLevel] : readingLevel) {
        const Bytes b = battery(nReading);
        read.insert(read.end(), b.begin(), b.end());
        want.push_back(nLevel);
    }
    ASSERT_LE(read.size(), UART_MCU_READ_MAX);
    EXPECT_EQ(deliver(read), -1);
    EXPECT_EQ(g_told.levels, want);
}

TEST_F(McuLink, ReadingWithTheByte0x0DStaysAligned) {
    // 0x030D = 781 (level 4) twice; a line that dropped carriage returns would cut the frames
    // differently and could report an empty battery.
    EXPECT_EQ(deliver({'B', 'T', 0x03, 0x0D, 'B', 'T', 0x03, 0x0D, 'B', 'T', 0x0D, 0x0D}), -1);
    EXPECT_EQ(g_told.levels, (std::vector<int>{4, 4}));
}

TEST_F(McuLink, FrameCutByTheReadsIsJoinedAcrossPolls) {
    EXPECT_EQ(deliver({'B', 'T'}), -1);
    EXPECT_EQ(deliver({0x00, 0x00}), -1);
    EXPECT_EQ(g_told.levels, std::vector<int>{0}) << "two halves make one frame";
    EXPECT_EQ(deliver({'P', 'A', 'C', 'X', 'B', 'T', 0x02}), -1);
    EXPECT_EQ(wdt_get_mcu_alive(), 1);
    EXPECT_EQ(g_told.levels, std::vector<int>{0}) << "three bytes wait for the fourth";
    EXPECT_EQ(deliver({0x9C}), -1);
    EXPECT_EQ(g_told.levels, (std::vector<int>{0, 3}));
    EXPECT_EQ(deliver({0x86, 0x6B, 0x07}), -1);
    EXPECT_EQ(deliver({0xF8}), 7) << "a key code cut in two is the poll's answer when it is whole";
    EXPECT_EQ(deliver(battery(700)), -1);
    EXPECT_EQ(g_told.levels, (std::vector<int>{0, 3, 4})) << "the next frame is in step";
}

// The microcontroller sends whatever piled up since the last poll at once; every frame of the
// burst is read, however long it is.
TEST_F(McuLink, BurstsOfAnyLengthReachTheBatteryRule) {
    struct Case {
        const char* szName;
        Bytes bytes;
        std::vector<int> levels;
    };
    const Case cases[] = {
        {"14 alive and an empty battery (60 bytes)", repeat(kAlive, 14) + battery(0), {0}},
        {"15 alive and an empty battery (64 bytes)", repeat(kAlive, 15) + battery(0), {0}},
        {"16 alive and an empty battery (68 bytes)", repeat(kAlive, 16) + battery(0), {0}},
        {"100 battery frames (400 bytes)", repeat(battery(700) + battery(600), 50), [] {
             std::vector<int> v;
             for (int i = 0; i < 50; ++i) v.insert(v.end(), {4, 1});
             return v;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        g_told = Told{};
        wdt_clear_mcu_alive();
        EXPECT_EQ(deliver_all(c.bytes), -1);
        EXPECT_EQ(g_told.levels, c.levels);
        EXPECT_EQ(peer.pty().pending(), 0);
    }
}

// Bytes that begin no frame are stepped over one at a time until a frame starts; a frame that
// fails its test is no frame, but a real one may start inside it.
TEST_F(McuLink, JunkIsSkippedUpToTheNextFrame) {
    struct Case {
        const char* szName;
        Bytes bytes;
        int bAlive;
        std::vector<int> levels;
    };
    const Case cases[] = {
        {"three bytes of noise", Bytes{0x00, 0x11, 0x22} + battery(0), 0, {0}},
        {"a lone frame tag", Bytes{'B', 'T'} + battery(0), 0, {0}},
        {"an alive frame cut short", Bytes{'P', 'A', 'C'} + battery(650), 0, {3}},
        {"a battery with a high byte of 4", Bytes{'B', 'T', 4, 0} + kAlive, 1, {}},
        {"a sample with a bad check nibble", Bytes{0xA6, 0x00, 0x01, 0x04} + kAlive, 1, {}},
        {"a key with a bad complement, then a frame in its last byte",
         Bytes{0x86, 0x6B, 0x05, 'B'} + Bytes{'T', 0x03, 0x20}, 0, {5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        g_told = Told{};
        wdt_clear_mcu_alive();
        EXPECT_EQ(deliver_all(c.bytes), -1);
        EXPECT_EQ(wdt_get_mcu_alive(), c.bAlive);
        EXPECT_EQ(g_told.levels, c.levels);
    }
}

// A line that never pauses for 100 ms does not hold the watchdog's poll: it takes what is there.
TEST_F(McuLink, FramesEvery90msNeverHoldThePoll) {
    constexpr int kFrames = 20;
    std::atomic<int> nSent{0};
    std::thread device([&] {
        for (int i = 0; i < kFrames; ++i) {
            std::string szWhy;
            EXPECT_TRUE(peer.pty().send(battery(i % 2 == 0 ? 600 : 700), szWhy)) << szWhy;
            ++nSent;
            std::this_thread::sleep_for(std::chrono::milliseconds(90));
        }
    });
    // Counted in the device's frames: a poll that waits for the line to fill its 64 bytes spans
    // sixteen of them; one that takes what is there spans none, or one when the two meet.
    int nWidest = 0;
    int nPolls = 0;
    while (nSent < kFrames) {
        const int nBefore = nSent;
        uart_mcu_poll(h);
        nWidest = std::max(nWidest, nSent - nBefore);
        ++nPolls;
        std::this_thread::sleep_for(kPollPace / 5);
    }
    device.join();
    RecordProperty("widest_poll_frames", nWidest);
    EXPECT_LT(nWidest, 8) << "over " << nPolls << " polls";
    for (int i = 0; i < 10 && peer.pty().pending() != 0; ++i) poll_when_readable();
    std::vector<int> want;
    for (int i = 0; i < kFrames; ++i) want.push_back(i % 2 == 0 ? 1 : 4);
    EXPECT_EQ(g_told.levels, want);
}

// 4 KB of noise ahead of a frame: at the watchdog's pace of a poll every 500 ms the frame is
// read within a second, not after the backlog has trickled through 63 bytes a poll.
TEST_F(McuLink, BacklogIsReadWithinASecondOfPolling) {
    Bytes junk(4099);  // 4 KB and three: the frame arrives out of step
    for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<std::uint8_t>(i % 0x40);  // no frame starts below 0x40
    std::string szWhy;
    ASSERT_TRUE(peer.pty().send(junk + battery(0), szWhy)) << szWhy;
    int nPolls = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (; nPolls < 6 && g_told.levels.empty(); ++nPolls) {
        if (nPolls > 0) std::this_thread::sleep_for(kPollPace);
        poll_when_readable();
    }
    RecordProperty("polls_to_frame", nPolls);
    RecordProperty("ms_to_frame", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       std::chrono::steady_clock::now() - t0).count()));
    EXPECT_EQ(g_told.levels, std::vector<int>{0});
    EXPECT_LE(nPolls, 3) << "polls at 0, 0.5 and 1 s";
}

TEST_F(McuLink, HangUpReopensThePortWithoutBlockingThePoll) {
    ASSERT_TRUE(peer.pty().hangup());  // the old terminal hangs up, a new one is linked
    EXPECT_EQ(poll_when_readable(), -1);
    const auto t = peer.pty().settings();
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(cfgetispeed(&*t), static_cast<speed_t>(B115200)) << "the new terminal is configured";
    EXPECT_EQ(deliver(battery(0)), -1);
    EXPECT_EQ(g_told.levels, std::vector<int>{0});

    // The device stays away: each poll tries once and returns, on this one thread with nothing
    // else to wake it.
    peer.pty().unlink();
    ASSERT_TRUE(peer.pty().hangup());
    peer.pty().unlink();
    EXPECT_EQ(poll_when_readable(), -1);  // end of data on the old terminal
    for (int i = 0; i < 3; ++i) EXPECT_EQ(uart_mcu_poll(h), -1);
    // It comes back: the one poll after its return takes the port again.
    ASSERT_TRUE(peer.pty().hangup());
    EXPECT_EQ(uart_mcu_poll(h), -1);
    EXPECT_EQ(deliver(battery(800)), -1);
    EXPECT_EQ(g_told.levels, (std::vector<int>{0, 5}));
}

TEST(McuLinkAbsent, NoPortNoHandleAndNothingToPoll) {
    TestBoard board;
    ASSERT_EQ(oballoc_init(nullptr, 1 << 20, OBALLOC_FLAG_FALLBACK), 0);
    EXPECT_EQ(uart_mcu_open(), nullptr);
    EXPECT_EQ(uart_mcu_poll(nullptr), -1);
    EXPECT_EQ(uart_mcu_close(nullptr), 0);
    oballoc_exit();
}
