// The serial link from the supervisor microcontroller ("/dev/ttyO2", 115200 8N1, RTS/CTS): its
// 4-byte frames (alive, power key, battery level, a measured sample, key codes) read by a
// non-blocking poll that the watchdog thread makes every 25 ticks, and what each frame triggers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <termios.h>

inline constexpr const char* UART_MCU_DEV = "/dev/ttyO2";
inline constexpr std::size_t UART_MCU_FRAME = 4;
inline constexpr std::size_t UART_MCU_READ_MAX = 63;

struct McuUart {
    int fd;
    termios saved;    // the port's settings as found at open, restored before closing
    termios working;  // the settings the link works with
};

// Opens and configures the port; no handle (NULL) when it cannot be opened.
McuUart* uart_mcu_open();
// One poll: the key code of a key frame read now, else -1. A port that hung up or failed is
// closed and opened again, one attempt per poll, so the caller's thread never blocks on it.
int uart_mcu_poll(McuUart* h);
int uart_mcu_send_probe(McuUart* h);
int uart_mcu_close(McuUart* h);

// The working terminal settings: raw 8N1 at 115200 with RTS/CTS, parity errors ignored,
// carriage returns kept (0x0D is a data byte of the binary frames), VMIN 64, VTIME 1.
termios uart_mcu_working_settings();

// Handles the frames of one read in order (a trailing 1..3 bytes are dropped); returns the
// key code of the first key frame, else -1.
int uart_mcu_handle_frames(std::span<const std::uint8_t> data);
// Battery level 0..5 of a reading 0..1023.
int uart_mcu_battery_level(int nReading);
// The value of a sample frame's count (0 for a count of 0, which is ignored).
int uart_mcu_sample_value(std::uint32_t nCount);

// What the controller lends the link when it is created; absent hooks are skipped.
void uart_mcu_set_power_key_hook(void (*pPowerKey)());
void uart_mcu_set_power_mode_hook(void (*pSetPowerMode)(int nLevel));
void uart_mcu_set_gui_mode_hook(int (*pIsGuiMode)());
