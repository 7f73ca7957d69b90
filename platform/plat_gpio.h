// The GPIO class's export file. On the board the kernel makes a line's directory
// ("/sys/class/gpio/gpio<N>" with "direction" and "value") when its number is written to the
// export file; on a PC the stand-in does the same under the board root.
#pragma once

// Writes the number in decimal (no line end) to "/sys/class/gpio/export".
// Returns 0, or -1 when the export file cannot be opened.
int plat_gpio_export(int nGpio);
