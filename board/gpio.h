// The board's output lines (rows of a fixed table, set on, off or blinking by a periodic step)
// and the three status LEDs, all through sysfs files.
#pragma once

// Line numbers run below this.
inline constexpr int GPIO_MAX_NUMBER = 128;

// Exports line nGpio, sets it to output and writes 1 (nLevel nonzero) or 0. A number out of
// range, or a line that cannot be exported, set or opened, is skipped without a word.
void gpio_write(int nGpio, int nLevel);

enum LedId : int {
    LED_POWER = 0,
    LED_WPS_BLUE = 1,
    LED_WPS_RED = 2,
    LED_COUNT = 3,
};

inline constexpr int LED_MODE_OFF = 0;
inline constexpr int LED_MODE_BLINK = 1;
inline constexpr int LED_MODE_ON = 2;
inline constexpr int LED_MODE_UNSET = 3;

// Sets an LED (LedId) on, off or blinking at nFreq; its files are written only on a change, and
// an unknown LED or mode writes nothing. A file that cannot be opened is skipped.
void led_set(int nLed, int nMode, int nFreq);
// Forgets what was written, then the power and blue WPS LEDs on, the red one off.
void led_init();
