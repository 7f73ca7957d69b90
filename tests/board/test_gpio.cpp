/*
 * Checks the GPIO request queue, blinking and LED code by reading the files they write under a
 * TestBoard's /sys tree. Each test builds its TestBoard before gpio_init or led_init. Requests
 * wait in slots, and each gpio_tick applies one of them in the order they were queued. LED writes
 * are filtered against a cache of the last mode and frequency, so a file overwritten with "x"
 * shows whether a write happened.
 */
#include "gpio_internal.h"

#include "test_board.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// GPIO value files hold the digit followed by a zero byte, so the expected strings carry that byte
// explicitly.
const std::string kHigh("1\0", 2);
const std::string kLow("0\0", 2);

std::string gpio_value(const TestBoard& b, int nGpio) {
    return b.read("/sys/class/gpio/gpio" + std::to_string(nGpio) + "/value");
}

const std::string kLedRoot = "/sys/devices/platform/leds-norvo/leds/";

}  // namespace

TEST(Gpio, BlinkIsHighFor25TicksAndLowFor26) {
    TestBoard b;
    gpio_init();
    gpio_request(GPIO_ROW_WDT_KICK, GPIO_MODE_BLINK);

    gpio_tick();
    EXPECT_EQ(gpio_value(b, 52), kLow);
    EXPECT_EQ(b.read("/sys/class/gpio/gpio52/direction"), "out");
    EXPECT_EQ(b.read("/sys/class/gpio/export"), "52");

    // Levels after ticks 2..(1 + 4 periods); the first high edge is at tick 26.
    std::vector<char> levels;
    for (int i = 0; i < 4 * GPIO_BLINK_PERIOD; ++i) {
        gpio_tick();
        levels.push_back(gpio_value(b, 52)[0]);
    }
    // Sample index i is tick i + 2, so indices 0..23 are ticks 2..25, and index 24 is tick 26, the
    // first high one.
    for (std::size_t i = 0; i < 24; ++i) ASSERT_EQ(levels[i], '0') << "tick " << i + 2;
    std::size_t i = 24;
    // Only three full high-then-low runs are counted; the samples left after them are not checked.
    for (int nPeriod = 0; nPeriod < 3; ++nPeriod) {
        int nHigh = 0, nLow = 0;
        while (i < levels.size() && levels[i] == '1') ++nHigh, ++i;
        while (i < levels.size() && levels[i] == '0') ++nLow, ++i;
        EXPECT_EQ(nHigh, 25) << "period " << nPeriod;
        EXPECT_EQ(nLow, 26) << "period " << nPeriod;
    }
}

TEST(Gpio, SixteenRequestsAppliedInOrderAndTheSeventeenthDropped) {
    TestBoard b;
    gpio_init();
    // Rows 0..2 alternately on and off; the seventeenth asks for the power-down line.
    for (int i = 0; i < GPIO_REQ_SLOTS; ++i) gpio_request(i % 3, i % 2 == 0 ? GPIO_MODE_ON : GPIO_MODE_OFF);
    gpio_request(GPIO_ROW_PWR_DOWN, GPIO_MODE_ON);
    EXPECT_EQ(gpio_get_pending(), GPIO_REQ_SLOTS);

    // Request i drives row i % 3, so tick i must show the GPIO for that row, high for even i and
    // low for odd i.
    const int kGpio[] = {54, 67, 68};
    for (int i = 0; i < GPIO_REQ_SLOTS; ++i) {
        gpio_tick();
        EXPECT_EQ(gpio_value(b, kGpio[i % 3]), i % 2 == 0 ? kHigh : kLow) << "request " << i;
        EXPECT_EQ(gpio_get_row_mode(i % 3), i % 2 == 0 ? GPIO_MODE_ON : GPIO_MODE_OFF);
    }
    // The extra tick finds the queue empty, so the refused power-down request is never applied or
    // exported.
    gpio_tick();
    EXPECT_EQ(gpio_get_pending(), 0);
    EXPECT_EQ(gpio_get_row_mode(GPIO_ROW_PWR_DOWN), GPIO_MODE_NONE);
    EXPECT_FALSE(std::filesystem::exists(b.path("/sys/class/gpio/gpio45")));
}

TEST(Gpio, InvalidRequestsAreTakenAndDropped) {
    TestBoard b;
    gpio_init();
    // Row 5, mode 3 and row -1 each take a slot and a tick. That is why three ticks still leave
    // the power-down row unset, and only the fourth applies the valid request.
    gpio_request(5, GPIO_MODE_ON);
    gpio_request(GPIO_ROW_PWR_DOWN, 3);
    gpio_request(-1, GPIO_MODE_ON);
    gpio_request(GPIO_ROW_PWR_DOWN, GPIO_MODE_ON);
    for (int i = 0; i < 3; ++i) gpio_tick();
    EXPECT_EQ(gpio_get_row_mode(GPIO_ROW_PWR_DOWN), GPIO_MODE_NONE);
    gpio_tick();
    EXPECT_EQ(gpio_value(b, 45), kHigh);
    // These calls with bad rows and GPIO numbers carry no expectation; the test only runs them.
    gpio_set_row_now(7, GPIO_MODE_ON);
    gpio_write(-3, 1);
    gpio_write(4000, 1);
}

TEST(Gpio, StopBlinkWritesLowAndResetsThePhase) {
    TestBoard b;
    gpio_init();
    gpio_request(GPIO_ROW_WDT_KICK, GPIO_MODE_BLINK);
    // The request is applied on tick 1 and the line first goes high on tick 26, so it is still
    // high at tick 30.
    for (int i = 0; i < 30; ++i) gpio_tick();
    ASSERT_EQ(gpio_value(b, 52), kHigh);
    gpio_stop_blink(GPIO_ROW_WDT_KICK);
    EXPECT_EQ(gpio_value(b, 52), kLow);
    EXPECT_EQ(gpio_get_row_mode(GPIO_ROW_WDT_KICK), GPIO_MODE_OFF);
    EXPECT_EQ(gpio_get_blink_phase(), 0);

    // A line that is not blinking is not written.
    b.write("/sys/class/gpio/gpio52/value", "x");
    gpio_stop_blink(GPIO_ROW_WDT_KICK);
    EXPECT_EQ(gpio_value(b, 52), "x");
}

TEST(Gpio, WriteWithoutExportFileWritesNothingButRowModeIsKept) {
    TestBoard b;
    std::filesystem::remove(b.path("/sys/class/gpio/export"));
    std::filesystem::remove_all(b.path("/sys/class/gpio"));
    gpio_init();
    gpio_set_row_now(GPIO_ROW_PWR_DOWN, GPIO_MODE_ON);
    EXPECT_EQ(gpio_get_row_mode(GPIO_ROW_PWR_DOWN), GPIO_MODE_ON);
    EXPECT_FALSE(std::filesystem::exists(b.path("/sys/class/gpio/gpio45")));
}

TEST(Led, CacheFiltersRepeatedRequests) {
    TestBoard b;
    led_init();
    EXPECT_EQ(b.read(kLedRoot + "power/default_on_off"), "1");
    EXPECT_EQ(b.read(kLedRoot + "wps_b/default_on_off"), "1");
    EXPECT_EQ(b.read(kLedRoot + "wps_r/default_on_off"), "0");
    EXPECT_EQ(b.read(kLedRoot + "wps_r/freq"), "0");

    led_set(LED_WPS_RED, LED_MODE_BLINK, 2);
    EXPECT_EQ(b.read(kLedRoot + "wps_r/default_on_off"), "0");
    EXPECT_EQ(b.read(kLedRoot + "wps_r/freq"), "2");
    b.write(kLedRoot + "wps_r/freq", "x");
    led_set(LED_WPS_RED, LED_MODE_BLINK, 2);  // same frequency: filtered
    EXPECT_EQ(b.read(kLedRoot + "wps_r/freq"), "x");
    led_set(LED_WPS_RED, LED_MODE_BLINK, 4);
    EXPECT_EQ(b.read(kLedRoot + "wps_r/freq"), "4");

    b.write(kLedRoot + "power/default_on_off", "x");
    led_set(LED_POWER, LED_MODE_ON, 0);  // already on: filtered
    EXPECT_EQ(b.read(kLedRoot + "power/default_on_off"), "x");
    led_set(LED_POWER, LED_MODE_OFF, 0);
    EXPECT_EQ(b.read(kLedRoot + "power/default_on_off"), "0");

    b.write(kLedRoot + "wps_b/default_on_off", "x");
    // Rows 3 and -1 are out of range and write nothing, so the blue file keeps its "x".
    led_set(3, LED_MODE_OFF, 0);
    led_set(-1, LED_MODE_OFF, 0);
    EXPECT_EQ(b.read(kLedRoot + "wps_b/default_on_off"), "x");
}

// Without led_init the cache still holds a state in which power is off, so OFF is filtered. BLINK
// differs from that state and writes both off and frequency 4.
TEST(Led, OffBeforeInitIsFilteredByTheLoadTimeCache) {
    TestBoard b;
    b.write(kLedRoot + "power/default_on_off", "x");
    led_set_power(LED_MODE_OFF, 0);
    EXPECT_EQ(b.read(kLedRoot + "power/default_on_off"), "x");
    led_set_power(LED_MODE_BLINK, 4);
    EXPECT_EQ(b.read(kLedRoot + "power/default_on_off"), "0");
    EXPECT_EQ(b.read(kLedRoot + "power/freq"), "4");
}
