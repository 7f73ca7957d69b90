// The board steps of start-up that the main loop repeats: the banner and the USB driver modules;
// and how the process stops on SIGINT and SIGTERM.
#pragma once

// SIGINT and SIGTERM stop the process in order: a settings save or firmware write under way ends
// whole and none begins after it, the HTTP server the process started is stopped (and its stop
// recorded), then the process ends by the signal. Nothing is saved on the way. Called first in
// main, before any thread exists: every thread blocks the two signals and one thread of its own,
// sys_stop_thread, takes them.
void sys_install_stop_signals();
void sys_print_banner();
void sys_load_usb_modules();
void sys_unload_usb_modules();
