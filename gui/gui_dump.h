// The display dump of the simulated board: a screen drawn on request into frame buffers of the
// dump's own and written as a PNG for a person to look at. In the running system nothing
// provides display A's frame buffers and no window is drawn; the dump leaves it that way (the
// current window and display A are as before once it is done).
#pragma once

inline constexpr int GUI_DUMP_CURRENT = -1;  // the current window as it stands; the live view when none is
inline constexpr const char* GUI_DUMP_PNG = "/tmp/osd.png";
inline constexpr const char* GUI_DUMP_STATUS = "/tmp/osd.status";

// Draws a screen (GUI_DUMP_CURRENT or a GUI_PAGE_* id) and writes the frame to szPngPath and
// what was drawn to szStatusPath (board paths): 0, or -1 when nothing could be written.
int gui_dump_osd(int nScreen, const char* szPngPath, const char* szStatusPath);

// The board's requests: each writes GUI_DUMP_PNG and GUI_DUMP_STATUS.
void gui_dump_current();
void gui_dump_live();
void gui_dump_list();
void gui_dump_playback();
