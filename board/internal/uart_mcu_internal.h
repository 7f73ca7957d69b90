// The microcontroller link's own pieces: the port and its frame gathering, and the conversions of
// the frames' values. The watchdog thread polls through them; otherwise only the board floor's
// tests and the link's fuzz target use them.
#pragma once

#include "uart_mcu.h"

#include <array>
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
    // The start of a frame whose rest has not been read yet.
    std::array<std::uint8_t, UART_MCU_FRAME> aPartial;
    std::size_t nPartial;
};

// Opens and configures the port; no handle (NULL) when it cannot be opened.
McuUart* uart_mcu_open();
// One poll: reads every byte waiting now, and no more, so it never waits for the line; hands each
// whole frame on in order. Returns the key code of the first key frame read, else -1. A port that
// hung up or failed is closed and opened again, one attempt per poll.
int uart_mcu_poll(McuUart* h);
int uart_mcu_send_probe(McuUart* h);
int uart_mcu_close(McuUart* h);

// The working terminal settings: raw 8N1 at 115200 with RTS/CTS, parity errors ignored,
// carriage returns kept (0x0D is a data byte of the binary frames), VMIN 64, VTIME 1.
termios uart_mcu_working_settings();

// Takes bytes as read from the line: a frame cut by the reads is joined, bytes that can begin
// no frame are stepped over one at a time until one starts, and every whole frame is handled in
// order. Returns the key code of the first key frame completed by these bytes, else -1.
int uart_mcu_take(McuUart* h, std::span<const std::uint8_t> data);
// Battery level 0..5 of a reading 0..1023.
int uart_mcu_battery_level(int nReading);
// The value of a sample frame's count (0 for a count of 0, which is ignored).
int uart_mcu_sample_value(std::uint32_t nCount);
