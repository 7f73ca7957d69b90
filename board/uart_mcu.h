// The serial link from the supervisor microcontroller ("/dev/ttyO2", 115200 8N1, RTS/CTS): its
// 4-byte frames (alive, power key, battery level, a measured sample, key codes) read by a
// non-blocking poll that the watchdog thread makes every 25 ticks, and what each frame triggers.
#pragma once

// What the controller lends the link when it is created; absent hooks are skipped.
void uart_mcu_set_power_key_hook(void (*pPowerKey)());
void uart_mcu_set_power_mode_hook(void (*pSetPowerMode)(int nLevel));
void uart_mcu_set_gui_mode_hook(int (*pIsGuiMode)());
