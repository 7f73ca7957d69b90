// The co-processor's own writers of the display picture and its status file.
#pragma once

#include "kit.h"

#include <string_view>

// Writes the picture the HDMI output shows now as an RGB PNG at a board path
// ("/tmp/display.png"). 0, or -1 when nothing was shown yet or the file cannot be written.
// The co-processor also writes KIT_DISPLAY_PNG whenever the file KIT_DISPLAY_REQUEST appears
// (and removes the request).
int kit_save_display_png(std::string_view szBoardPath);

// Writes the counters of kit_get_stats(), then those registered with plat_stats_register(), as
// "name value" lines at a board path; the co-processor also writes KIT_STATUS_FILE on every
// display request, so a person (or a test of the whole process) can see the encoder's frame
// counts, the bit rate in force and the allocator's counters.
// 0, or -1 when the file cannot be written.
int kit_write_status(std::string_view szBoardPath);
