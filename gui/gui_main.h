// The GUI module: the start-up page set-up with the image preload thread, and the GUI thread,
// which drains the GUI's inbox MSGQ_GUI (every message is received and freed) and keeps the
// GUI's heartbeat. Start reading the screens at gui_pages.h, the image tables at gui_images.h.
#pragma once

// GUI messages on MSGQ_GUI ({code, value}); the controller's own codes ('0', '7', '9', ':') are
// in ctrl.h.
inline constexpr int GUI_EVT_START = '2';
inline constexpr int GUI_EVT_STATUS2 = '3';
inline constexpr int GUI_EVT_STATUS3 = '4';
inline constexpr int GUI_EVT_STATUS1 = '5';
inline constexpr int GUI_EVT_MCU_SAMPLE = '6';

// Start-up, module group 1: the graph context, both image tables reset, the live view and the
// recording list pushed (their init functions load their icons); the image source registered
// with the toolkit. Without a graph context it says so on the console and pushes nothing.
void gui_init_pages();
// Starts gui_png_preload_thread: the thread library's result (0 when it runs).
int gui_start_png_preload();
// Module group 2: lends the controller the GUI's functions and starts the GUI thread: 0, or the
// thread library's error, -1 without the module's context slot.
int gui_main_create();
