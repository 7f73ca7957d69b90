// The display dump's one drawing step, shared by the board's requests and the GUI's tests.
#pragma once

#include "gui_dump.h"

inline constexpr int GUI_DUMP_CURRENT = -1;  // the current window as it stands; the live view when none is

// Draws a screen (GUI_DUMP_CURRENT or a GUI_PAGE_* id) and writes the frame to szPngPath and
// what was drawn to szStatusPath (board paths): 0, or -1 when nothing could be written.
int gui_dump_osd(int nScreen, const char* szPngPath, const char* szStatusPath);
