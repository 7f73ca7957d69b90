// The output-line rows and their periodic step, and the LEDs one by one: what only the board's
// own modules (and their tests) drive.
#pragma once

#include "gpio.h"

inline constexpr int GPIO_ROW_COUNT = 5;
inline constexpr int GPIO_ROW_PWR_DOWN = 3;  // GPIO 45: power-down request to the microcontroller
inline constexpr int GPIO_ROW_WDT_KICK = 4;  // GPIO 52: watchdog line

inline constexpr int GPIO_MODE_ON = 0;
inline constexpr int GPIO_MODE_OFF = 1;
inline constexpr int GPIO_MODE_BLINK = 2;
inline constexpr int GPIO_MODE_NONE = 3;

inline constexpr int GPIO_REQ_SLOTS = 16;
inline constexpr int GPIO_BLINK_HIGH_AT = 26;
inline constexpr int GPIO_BLINK_PERIOD = 51;

void gpio_init();
void gpio_request(int nRow, int nMode);
void gpio_tick();
void gpio_stop_blink(int nRow);
void gpio_set_row_now(int nRow, int nMode);
void gpio_open_output(int nGpio);

// For tests and diagnostics.
int gpio_get_row_mode(int nRow);
int gpio_get_blink_phase();
int gpio_get_pending();

void led_set_power(int nMode, int nFreq);
void led_set_wps_blue(int nMode, int nFreq);
void led_set_wps_red(int nMode, int nFreq);
int led_stub_state();
