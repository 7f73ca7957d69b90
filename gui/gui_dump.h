// The display dump of the simulated board: a screen drawn on request into frame buffers of the
// dump's own and written as a PNG for a person to look at. In the running system nothing
// provides display A's frame buffers and no window is drawn; the dump leaves it that way (the
// current window and display A are as before once it is done).
#pragma once

inline constexpr const char* GUI_DUMP_PNG = "/tmp/osd.png";
inline constexpr const char* GUI_DUMP_STATUS = "/tmp/osd.status";

// The board's requests: each writes GUI_DUMP_PNG and GUI_DUMP_STATUS (without a graph context or
// display A only the status, "screen: none"); nothing to report back.
void gui_dump_current();
void gui_dump_live();
void gui_dump_list();
void gui_dump_playback();
