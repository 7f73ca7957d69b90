// The microcontroller's serial link over a real pseudo-terminal: every frame kind, the battery
// thresholds, binary bytes that look like line ends, frames cut by the reads, and a line that
// hangs up.
#include "uart_mcu.h"

#include "msgq.h"
#include "oballoc.h"
#include "serial_peer.h"
#include "test_board.h"
#include "wdt.h"

#include <chrono>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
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
        {"seven bytes: a frame and three dropped", {'P', 'A', 'C', 'X', 'B', 'T', 0}, -1, 1, 0, {}, {}},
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

TEST_F(McuLink, FrameSplitAcrossTwoReadsIsDroppedAndTheNextIsWhole) {
    EXPECT_EQ(deliver({'B', 'T'}), -1);
    EXPECT_EQ(deliver({0x00, 0x00}), -1);
    EXPECT_TRUE(g_told.levels.empty()) << "two halves make no frame";
    EXPECT_EQ(deliver({'P', 'A', 'C'}), -1);
    EXPECT_EQ(deliver(battery(700)), -1);
    EXPECT_EQ(g_told.levels, std::vector<int>{4}) << "a leftover never shifts the next read";
    EXPECT_EQ(wdt_get_mcu_alive(), 0);
}

TEST_F(McuLink, HangUpReopensThePortWithoutBlockingThePoll) {
    ASSERT_TRUE(peer.pty().hangup());  // the old terminal hangs up, a new one is linked
    EXPECT_EQ(poll_when_readable(), -1);
    const auto t = peer.pty().settings();
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(cfgetispeed(&*t), static_cast<speed_t>(B115200)) << "the new terminal is configured";
    EXPECT_EQ(deliver(battery(0)), -1);
    EXPECT_EQ(g_told.levels, std::vector<int>{0});

    // The device stays away: each poll tries once and returns at once.
    peer.pty().unlink();
    ASSERT_TRUE(peer.pty().hangup());
    peer.pty().unlink();
    EXPECT_EQ(poll_when_readable(), -1);  // end of data on the old terminal
    for (int i = 0; i < 3; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(uart_mcu_poll(h), -1);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    }
    // It comes back.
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
