// The GUI module: the start-up page set-up with the image preload thread, and the GUI thread,
// which drains the GUI's inbox MSGQ_GUI (every message is received and freed) and keeps the
// GUI's heartbeat. Start reading the screens at gui_pages.h, the image tables at gui_images.h.
#pragma once

#include "ctrl.h"
#include "graph.h"

// GUI messages on MSGQ_GUI ({code, value}); the controller's own codes ('0', '7', '9', ':') are
// in ctrl.h.
inline constexpr int GUI_EVT_START = '2';
inline constexpr int GUI_EVT_STATUS2 = '3';
inline constexpr int GUI_EVT_STATUS3 = '4';
inline constexpr int GUI_EVT_STATUS1 = '5';
inline constexpr int GUI_EVT_MCU_SAMPLE = '6';

inline constexpr int GUI_MAIN_PRIORITY = 1;
inline constexpr int GUI_PRELOAD_PRIORITY = 1;

// Start-up, module group 1: the graph context, both image tables reset, the live view and the
// recording list pushed (their init functions load their icons); the image source registered
// with the toolkit.
void gui_init_pages();
// Starts gui_png_preload_thread; the creation's result.
int gui_start_png_preload();
// One pass over both tables (508 PNG steps, 5 background steps), then it ends.
void* gui_png_preload_thread(void* pArg);
bool gui_png_preload_done();

// Module group 2: the GUI thread, and the functions the GUI lends the controller.
int gui_main_create();
void* gui_main_thread(void* pArg);
// Waits up to 100 ms for the inbox and frees every message it holds.
void gui_main_drain_queue();
// Posts {code, value} on MSGQ_GUI: the post's result, or 0 when no message could be made.
int gui_send_event(int nCode, int nValue);

// The graph context of the GUI (NULL before the page set-up).
GraphContext* gui_get_context();

// For tests: ends the GUI thread and waits for it.
void gui_main_stop();
