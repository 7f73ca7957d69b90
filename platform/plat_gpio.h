// The GPIO class's files. On the board the kernel makes a line's directory
// ("/sys/class/gpio/gpio<N>" with "direction" and "value") when its number is written to the
// export file; on a PC the stand-in does the same under the board root. A write to one of
// these attributes replaces its text, as sysfs takes it, without the cost a regular file's
// truncation has on the host's file system.
#pragma once

// Writes the number in decimal (no line end) to "/sys/class/gpio/export"; a line exported before
// keeps its directory and files. Returns 0, or -1 when the export file cannot be opened.
int plat_gpio_export(int nGpio);

// Writes szDirection ("in" or "out") to the exported line's "direction" file.
// Returns 0, or -1 when the file cannot be opened for writing.
int plat_gpio_set_direction(int nGpio, const char* szDirection);
