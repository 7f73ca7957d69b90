// The GUI module's own threads and context, shared by the GUI's source files and its tests.
#pragma once

#include "ctrl.h"
#include "graph.h"
#include "gui_main.h"

inline constexpr int GUI_MAIN_PRIORITY = 1;
inline constexpr int GUI_PRELOAD_PRIORITY = 1;

// One pass over both tables (508 PNG steps, 5 background steps), then it ends.
void* gui_png_preload_thread(void* pArg);
bool gui_png_preload_done();

// The GUI thread.
void* gui_main_thread(void* pArg);
// Waits up to 100 ms for the inbox and frees every message it holds.
void gui_main_drain_queue();
// Posts {code, value} on MSGQ_GUI: the post's result, or 0 when no message could be made.
int gui_send_event(int nCode, int nValue);

// The graph context of the GUI (NULL before the page set-up).
GraphContext* gui_get_context();

// For tests: ends the GUI thread and waits for it.
void gui_main_stop();
